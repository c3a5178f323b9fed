// `proxy`: local ports forwarded into a computer, each by a detached agent that
// outlives the command; `start`, `ls` and `stop` work on those agents.
#pragma once

#include <memory>
#include <string_view>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/error.hpp"

namespace vorn::command {

struct PortMapping {
  int local = 0;
  int remote = 0;

  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

// "local" or "local:remote" (split at the first ":"), both decimal and within
// 1 to 65535; "invalid port mapping: <text>" (invalid_arguments, 2) otherwise.
Result<PortMapping> parse_port_mapping(std::string_view text);

inline constexpr cli::Summary kProxy{.use = "proxy", .short_help = "Forward local ports to computers"};
std::unique_ptr<cli::Command> proxy_command(const Dependencies& deps);

}  // namespace vorn::command
