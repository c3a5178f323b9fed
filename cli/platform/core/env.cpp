/*
 * Removes ASCII white space from both ends of a view without copying; all-space input gives an
 * empty view.
 */
#include "platform/core/env.hpp"

namespace vorn {

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\v\f";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

}  // namespace vorn
