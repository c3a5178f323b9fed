#include "internal/command/account/account_commands.hpp"

namespace vorn::command {

std::unique_ptr<cli::Command> whoami_command(const Dependencies& deps) {
  (void)deps;
  return std::make_unique<cli::Command>("whoami", "Show the current account");
}

std::unique_ptr<cli::Command> capabilities_command(const Dependencies& deps) {
  (void)deps;
  return std::make_unique<cli::Command>("capabilities", "Show account limits and defaults");
}

}  // namespace vorn::command
