#include "internal/command/computer_commands.hpp"

#include <utility>

#include "internal/command/computer_lifecycle.hpp"

namespace vorn::command {

std::vector<std::unique_ptr<cli::Command>> computer_commands(const Dependencies& deps) {
  std::vector<std::unique_ptr<cli::Command>> commands;
  commands.push_back(create_command(deps));
  commands.push_back(list_command(deps));
  commands.push_back(info_command(deps));
  commands.push_back(url_command(deps));
  commands.push_back(start_command(deps));
  commands.push_back(stop_command(deps));
  commands.push_back(delete_command(deps));
  return commands;
}

}  // namespace vorn::command
