/*
 * Checks parse_http_date against a fixed now of 1 March 2025. It covers each of the three forms
 * and a leap day, RFC 850 two-digit years around the fifty-year bound (where exactly fifty ahead
 * stays in this century), and malformed or out-of-range texts that must give no value.
 */
#include "platform/net/http_date.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::net {
namespace {

using namespace std::chrono;

// Builds expected instants from a UTC civil date plus durations, without going through any of the
// parser's code.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// Every RFC 850 case in the second test depends on this year: 2025 makes the window 1976 through
// 2075.
const system_clock::time_point kNow = at(2025, 3, 1);

TEST(HttpDate, TheThreeForms) {
  const std::pair<std::string, system_clock::time_point> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov  6 08:49:37 1994", at(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov 06 08:49:37 1994", at(1994, 11, 6, 8, 49, 37)},
      {"Thu, 29 Feb 2024 23:59:59 GMT", at(2024, 2, 29, 23, 59, 59)},
      // The day name is not held against the date.
      {"Mon, 06 Nov 1994 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_http_date(text, kNow);
    // ASSERT returns at the first unparsed case, since dereferencing got would then be invalid;
    // streaming text names the failing input.
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(HttpDate, Rfc850YearsMoreThanFiftyAheadBelongToThePreviousCentury) {
  const std::pair<std::string, int> cases[] = {
      {"Monday, 01-Jan-75 00:00:00 GMT", 2075},  // exactly 50 years ahead
      {"Monday, 01-Jan-76 00:00:00 GMT", 1976},
      {"Monday, 01-Jan-25 00:00:00 GMT", 2025},
      {"Monday, 01-Jan-00 00:00:00 GMT", 2000},
  };
  for (const auto& [text, y] : cases) {
    auto got = parse_http_date(text, kNow);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, at(y, 1, 1)) << text;
  }
  // Near the end of a century the next one is closer.
  EXPECT_EQ(parse_http_date("Monday, 01-Jan-05 00:00:00 GMT", at(2099, 6, 1)), at(2105, 1, 1));
}

// Each text breaks one rule. 31 Nov and 29 Feb 2023 fit the grammar and fail only the calendar
// check, while 24:00:00 and 08:60 fail only the clock check.
TEST(HttpDate, AnythingOutOfShapeIsNoDate) {
  for (std::string_view text : {
           "",
           "30",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           " Sun, 06 Nov 1994 08:49:37 GMT",
           "sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 31 Nov 1994 08:49:37 GMT",
           "Sun, 29 Feb 2023 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT",
           "Sunday, 06-Nov-1994 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994",
           "Sun Nov  6 08:49:37 1994 GMT",
           "Sun, 06 Nov 1994 8:49:37 GMT",
           "Sonntag, 06-Nov-94 08:49:37 GMT",
       }) {
    EXPECT_FALSE(parse_http_date(text, kNow).has_value()) << text;
  }
}

}  // namespace
}  // namespace vorn::net
