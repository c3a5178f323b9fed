/*
 * Turns NAME=value entries into an Env map, reading the live process through environ.
 */
#include "platform/sys/environment.hpp"

#include <string_view>

extern char** environ;

namespace vorn::sys {

Env parse_environment(const char* const* entries) {
  Env env;
  if (entries == nullptr) return env;
  for (; *entries != nullptr; ++entries) {
    std::string_view entry(*entries);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // insert_or_assign lets a later duplicate name win.
    env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Env environment() { return parse_environment(environ); }

}  // namespace vorn::sys
