#include "internal/command/account/account_commands.hpp"

namespace vorn::command {

std::unique_ptr<cli::Command> ssh_keys_command(const Dependencies& deps) {
  (void)deps;
  return std::make_unique<cli::Command>("ssh-keys", "Manage account SSH keys");
}

}  // namespace vorn::command
