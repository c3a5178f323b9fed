// HTTP dates as RFC 9110 has recipients read them, for Retry-After.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vorn::net {

// One of the three forms, with English day and month names whatever the locale:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994" (the day padded with a blank or a zero)
// The RFC 850 two-digit year is the one in the hundred years that end 50 years
// after now's year, so a year that would lie further ahead is read in the
// previous century. The day name must be a valid one but is not checked against
// the date (RFC 9110 asks recipients to be robust in parsing timestamps);
// anything else out of shape gives none.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text,
                                                                     std::chrono::system_clock::time_point now);

}  // namespace vorn::net
