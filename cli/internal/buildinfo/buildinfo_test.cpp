/*
 * Tests the released rule against version and revision shapes, and checks the fields of current().
 */
#include "internal/buildinfo/buildinfo.hpp"

#include <gtest/gtest.h>

namespace vorn::buildinfo {
namespace {

// Cases cover too few and too many parts, a suffix, an empty part, a dirty revision, upper-case
// hex, a short revision and a non-hex word.
TEST(BuildInfo, ReleasedNeedsAPlainVersionAndAFullRevision) {
  const std::string rev(40, 'a');
  struct Case {
    std::string version, revision;
    bool want;
  } cases[] = {
      {"0.10.4", rev, true},
      {"0.10.4", "0123456789abcdef0123456789abcdef01234567", true},
      {"0.10", rev, false},
      {"0.10.4.1", rev, false},
      {"0.10.4-dev", rev, false},
      {"0..4", rev, false},
      {"0.10.4", rev + "-dirty", false},
      {"0.10.4", std::string(40, 'A'), false},
      {"0.10.4", std::string(39, 'a'), false},
      {"0.10.4", "development", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_released(c.version, c.revision), c.want) << c.version << " " << c.revision;
}

TEST(BuildInfo, CurrentRecord) {
  Info info = current();
  EXPECT_TRUE(info.success);
  EXPECT_EQ(info.product, "vorncomputer");
  // The version is fixed here, so a version change needs this test changed with it.
  EXPECT_EQ(info.version, "0.10.4");
  EXPECT_EQ(info.account_ssh_protocol, "1");
  // released depends on the revision this build was given, so only its agreement with is_released
  // is checked.
  EXPECT_EQ(info.released, is_released(info.version, info.revision));
  EXPECT_FALSE(info.revision.empty());
}

}  // namespace
}  // namespace vorn::buildinfo
