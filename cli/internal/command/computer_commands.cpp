/*
 * Builds the list of top-level computer commands, plus the shared builder for commands that take
 * one computer argument and hand it to an action inside run.
 */
#include "internal/command/computer_commands.hpp"

#include <utility>

#include "internal/command/command.hpp"
#include "internal/command/computer_mutations.hpp"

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

std::unique_ptr<cli::Command> one_computer_command(const Dependencies& deps, std::string use, std::string summary,
                                                   ComputerAction action) {
  auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(summary));
  cmd->args = cli::maximum_args(1);
  // deps is copied into the lambda and action is moved in, so the built command does not depend on
  // the caller's objects staying alive.
  cmd->action = [deps, action = std::move(action)](const Context& ctx, cli::Command& self,
                                                   const std::vector<std::string>& args) -> Status {
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          // Unlike delete, start and stop, the argument is checked inside run's callback, so a
          // missing computer is reported from within run.
          auto computer = required(args, 0, "computer");
          if (!computer) return fail(computer.error());
          return action(c, client, out, *computer);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
