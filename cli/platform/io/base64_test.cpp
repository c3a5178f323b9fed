/*
 * Checks both encoders against known strings and checks that the URL-safe form decodes back to its
 * input.
 */
#include "platform/io/base64.hpp"

#include <gtest/gtest.h>

namespace vorn::io {
namespace {

TEST(Base64, PadsToWholeQuads) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out);
}

TEST(Base64, UrlFormRoundTripsWithoutPadding) {
  const std::string bytes("\xfb\xff\xbf\x00", 4);
  // The bytes fb ff bf give digits 62, 63, 62, 63, which are "-_-_"; the lone zero byte adds "AA"
  // and no padding.
  EXPECT_EQ(base64url_encode(bytes), "-_-_AA");
  // Prefixes of 0 to 4 bytes cover every tail length the encoder handles.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string part = bytes.substr(0, n);
    EXPECT_EQ(base64url_decode(base64url_encode(part)), part) << n;
  }
  // Padding, the standard alphabet's own digits and a dangling digit are refused.
  for (std::string_view bad : {"Zg==", "+/+/", "Zm9vY", "Zm 9v"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

}  // namespace
}  // namespace vorn::io
