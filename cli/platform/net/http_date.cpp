/*
 * Parses the three HTTP date forms by trying each on the whole text in turn. A Cursor consumes the
 * text left to right, and each form reads its pieces into Fields through shared helpers for the
 * time and the month. to_time then checks the calendar and clock ranges before building a UTC time
 * point. Each form succeeds only if its cursor reaches the end of the text, and only the RFC 850
 * form uses now, to place its two-digit year.
 */
#include "platform/net/http_date.hpp"

#include <array>

namespace vorn::net {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date left to right; every step either consumes what it expects or fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  // On a mismatch nothing is consumed, so a caller can try another alternative from the same
  // place.
  bool literal(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }

  // Exactly n decimal digits.
  std::optional<int> digits(std::size_t n) {
    // The cursor advances only once all n characters are digits, so a failure leaves it where it
    // was; n is at most 4 here, so value cannot overflow.
    if (rest_.size() < n) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(n);
    return value;
  }

  // The index of the name that comes next (names are matched as written, case included).
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Zero until a form has read its parts; month is 1-based once read_month sets it.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "HH:MM:SS"
bool read_time(Cursor& c, Fields& f) {
  auto h = c.digits(2);
  if (!h || !c.literal(":")) return false;
  auto m = c.digits(2);
  if (!m || !c.literal(":")) return false;
  auto s = c.digits(2);
  if (!s) return false;
  // Ranges are left to to_time, so "24:00:00" is read here and rejected there.
  f.hour = *h, f.minute = *m, f.second = *s;
  return true;
}

bool read_month(Cursor& c, Fields& f) {
  auto m = c.name(kMonths);
  if (!m) return false;
  // Index 0 for "Jan" becomes month 1, as year_month_day counts months from 1.
  f.month = *m + 1;
  return true;
}

std::optional<system_clock::time_point> to_time(const Fields& f) {
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  // A leap second is allowed by the grammar; it lands on the next second.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  // Adding the parts as durations carries over, so 23:59:60 on 31 Dec 1998 gives 00:00:00 on 1 Jan
  // 1999.
  return sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<system_clock::time_point> imf_fixdate(std::string_view text) {
  Cursor c(text);
  Fields f;
  // The day name's index is discarded, so the name need not agree with the date.
  if (!c.name(kDays) || !c.literal(", ")) return std::nullopt;
  auto d = c.digits(2);
  if (!d || !c.literal(" ") || !read_month(c, f) || !c.literal(" ")) return std::nullopt;
  auto y = c.digits(4);
  if (!y || !c.literal(" ") || !read_time(c, f) || !c.literal(" GMT") || !c.at_end()) return std::nullopt;
  // Day and year are stored only after the whole text has matched; to_time still rejects dates
  // such as 31 Nov.
  f.day = *d, f.year = *y;
  return to_time(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<system_clock::time_point> rfc850(std::string_view text, system_clock::time_point now) {
  Cursor c(text);
  Fields f;
  if (!c.name(kLongDays) || !c.literal(", ")) return std::nullopt;
  auto d = c.digits(2);
  if (!d || !c.literal("-") || !read_month(c, f) || !c.literal("-")) return std::nullopt;
  auto yy = c.digits(2);
  if (!yy || !c.literal(" ") || !read_time(c, f) || !c.literal(" GMT") || !c.at_end()) return std::nullopt;
  const int this_year = static_cast<int>(year_month_day{floor<days>(now)}.year());
  // Puts the two digits in now's century and then shifts by one century into (this_year - 50,
  // this_year + 50]. With now in 2025, 76 gives 2076, which exceeds 2075 and becomes 1976. In
  // 2099, 05 gives 2005, which is at or below 2049 and so becomes 2105.
  int y = this_year - this_year % 100 + *yy;
  if (y > this_year + 50) y -= 100;
  if (y <= this_year - 50) y += 100;
  f.day = *d, f.year = y;
  return to_time(f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<system_clock::time_point> asctime_date(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!c.name(kDays) || !c.literal(" ") || !read_month(c, f) || !c.literal(" ")) return std::nullopt;
  // A blank before the day means one digit ("Nov  6"); otherwise two digits are read, so "06"
  // passes but a lone "6" fails the two-digit read.
  std::optional<int> d = c.literal(" ") ? c.digits(1) : c.digits(2);
  if (!d || !c.literal(" ") || !read_time(c, f) || !c.literal(" ")) return std::nullopt;
  auto y = c.digits(4);
  if (!y || !c.at_end()) return std::nullopt;
  f.day = *d, f.year = *y;
  return to_time(f);
}

}  // namespace

// Each form builds its own Cursor from text, so a failed attempt leaves nothing for the next one.
std::optional<system_clock::time_point> parse_http_date(std::string_view text, system_clock::time_point now) {
  if (auto t = imf_fixdate(text)) return t;
  if (auto t = rfc850(text, now)) return t;
  return asctime_date(text);
}

}  // namespace vorn::net
