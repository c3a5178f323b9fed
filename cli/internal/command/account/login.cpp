#include "internal/command/account/account_commands.hpp"

namespace vorn::command {

std::unique_ptr<cli::Command> login_command(bool signup, const Dependencies& deps) {
  (void)deps;
  return signup ? std::make_unique<cli::Command>("signup", "Create an account")
                : std::make_unique<cli::Command>("login", "Sign in");
}

}  // namespace vorn::command
