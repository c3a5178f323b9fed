#include "internal/command/account/account_commands.hpp"

namespace vorn::command {

std::unique_ptr<cli::Command> billing_command(const Dependencies& deps) {
  (void)deps;
  return std::make_unique<cli::Command>("billing", "Show or manage account billing");
}

}  // namespace vorn::command
