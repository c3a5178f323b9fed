/*
 * Gathers the service area's top-level commands from one set of dependencies: the service command
 * first, then the access command.
 */
#include "internal/command/service/service_commands.hpp"

#include "internal/command/service/access.hpp"
#include "internal/command/service/service_command.hpp"

namespace vorn::command {

std::vector<std::unique_ptr<cli::Command>> service_commands(const Dependencies& deps) {
  std::vector<std::unique_ptr<cli::Command>> commands;
  commands.push_back(service_command(deps));
  commands.push_back(access_command(deps));
  return commands;
}

}  // namespace vorn::command
