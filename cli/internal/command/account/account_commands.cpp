/*
 * Builds the account commands in the order they appear in the top-level tree.
 */
#include "internal/command/account/account_commands.hpp"

#include "internal/command/connections/connections.hpp"

namespace vorn::command {

std::vector<std::unique_ptr<cli::Command>> account_commands(const Dependencies& deps) {
  std::vector<std::unique_ptr<cli::Command>> commands;
  // signup is built before login, and connections sits between billing and ssh-keys.
  commands.push_back(login_command(true, deps));
  commands.push_back(login_command(false, deps));
  commands.push_back(logout_command(deps));
  commands.push_back(whoami_command(deps));
  commands.push_back(capabilities_command(deps));
  commands.push_back(api_keys_command(deps));
  commands.push_back(billing_command(deps));
  commands.push_back(connections_command(deps));
  commands.push_back(ssh_keys_command(deps));
  return commands;
}

}  // namespace vorn::command
