#include "internal/app/root.hpp"

namespace vorn::app {

Root new_root(bool json_default, const command::Dependencies& deps) {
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
  std::shared_ptr<HelpState> state = root.help;
  cmd.set_help_function([state](cli::Command& target) { state->record(target.out().write(cli::help_page(target))); });
  return root;
}

}  // namespace vorn::app
