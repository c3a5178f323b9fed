// Archives that try to place something outside the directory they are unpacked
// into, or to bring in what is not a plain file or directory; each with the exact
// failure unpack must end with.
#pragma once

#include <string>
#include <vector>

namespace vorn::testing {

struct HostileArchive {
  std::string label;
  std::string bytes;
  std::string message;  // the whole failure text
};

// `outside` is an absolute directory that must stay as it was: the absolute
// names and link targets of the corpus point into it.
std::vector<HostileArchive> hostile_archives(const std::string& outside);

}  // namespace vorn::testing
