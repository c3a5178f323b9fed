#include "internal/command/account/account_commands.hpp"

namespace vorn::command {

std::unique_ptr<cli::Command> api_keys_command(const Dependencies& deps) {
  (void)deps;
  return std::make_unique<cli::Command>("api-keys", "Manage API keys");
}

}  // namespace vorn::command
