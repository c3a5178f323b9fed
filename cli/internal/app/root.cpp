#include "internal/app/root.hpp"

#include "internal/app/help.hpp"
#include "internal/command/top_level.hpp"

namespace vorn::app {

Root new_root(bool json_default, const command::Dependencies& deps, command::Registration registration) {
  Root root;
  root.help = std::make_shared<HelpState>();
  root.command = std::make_unique<cli::Command>("vorn", "Your computers, shaped like a terminal");
  cli::Command& cmd = *root.command;
  cmd.args = cli::no_args();
  cmd.set_streams(deps.in, deps.out, deps.err);
  cmd.persistent_flags().add_bool("json", 0, json_default, "Emit machine-readable JSON");
  cmd.persistent_flags().add_string("base-url", 0, "", "Vorn Computers API base URL");
  cmd.action = [](const Context&, cli::Command& self, const std::vector<std::string>&) {
    self.help();
    return ok();
  };

  // The top-level commands register here, in their fixed order, ahead of completion.
  command::add(cmd, deps, registration);

  install_help(cmd, root.help);
  cmd.add(completion_command(deps));
  // The parser keeps its help command last, after completion.
  cmd.set_help_command(help_command(deps));
  return root;
}

}  // namespace vorn::app
