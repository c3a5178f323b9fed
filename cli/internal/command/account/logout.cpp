#include "internal/command/account/account_commands.hpp"

namespace vorn::command {

std::unique_ptr<cli::Command> logout_command(const Dependencies& deps) {
  (void)deps;
  return std::make_unique<cli::Command>("logout", "Sign out");
}

}  // namespace vorn::command
