/*
 * Checks a port number against 1 to 65535 and parses a signed decimal integer, rejecting any text
 * around it and values that overflow 64 bits.
 */
#include "internal/command/port.hpp"

#include <algorithm>
#include <charconv>

namespace vorn::command {

bool valid_port(std::int64_t port) { return port >= 1 && port <= 65535; }

std::optional<std::int64_t> decimal_integer(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // After a stripped '+', a '-' is no longer taken as a sign, so "+-5" fails the digit check.
  std::string_view digits = !plus && text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // from_chars takes a leading '-' but not '+', hence the strip above; overflow yields
  // result_out_of_range and so none.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace vorn::command
