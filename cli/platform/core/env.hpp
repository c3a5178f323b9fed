// The environment snapshot taken once at start-up. Every later lookup of a
// variable goes to this map (exact, case-sensitive names), never to the real
// process environment.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace vorn {

using Env = std::map<std::string, std::string, std::less<>>;

// The value, or "" when absent.
inline std::string env_get(const Env& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

inline bool env_has(const Env& env, std::string_view name) { return env.find(name) != env.end(); }

// Surrounding ASCII white space removed, as the system trims values and arguments.
std::string_view trim_space(std::string_view s);

}  // namespace vorn
