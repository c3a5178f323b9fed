/*
 * Implements the delete command and the confirmation prompt it uses. The action checks the
 * argument and builds the path before run is called. delete_computer then asks for confirmation
 * unless --force is set, and it sends DELETE only after a yes.
 */
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/command.hpp"
#include "internal/command/computer_lifecycle.hpp"
#include "internal/command/computer_record.hpp"
#include "internal/command/presentation.hpp"
#include "internal/output/output.hpp"
#include "platform/prompt/prompt.hpp"

namespace vorn::command {

// Has external linkage, so it is not limited to this file; it prompts on the command's own
// streams, and its default answer is Cancel.
Result<bool> confirm_computer_deletion(const Context& ctx, cli::Command& cmd, std::string_view computer,
                                       const Dependencies& deps) {
  prompt::Terminal term;
  term.in = &cmd.in();
  term.out = &cmd.out();
  term.accessible = prompt::accessible_requested(deps.env);
  term.show_help = false;
  term.color = color_enabled(deps);
  prompt::ConfirmSpec spec;
  // The typed name goes through output::safe_text before it is shown in the title.
  spec.title = "Delete " + output::safe_text(computer) + " permanently?";
  spec.affirmative = "Delete";
  spec.negative = "Cancel";
  spec.initial = false;
  return prompt::confirm(ctx, term, spec);
}

namespace {

Status delete_computer(const Context& ctx, cli::Command& cmd, const api::Client& client, const output::Writer& out,
                       const std::string& computer, const std::string& path, bool force, const Dependencies& deps) {
  if (!force) {
    // Deleting is permanent: without a person at a console to say yes, the
    // caller has to say so on the command line.
    if (out.json() || !deps.input_tty || !deps.output_tty) {
      // JSON mode, or a terminal missing on either side, fails with kConfirmationRequired instead
      // of waiting on a prompt.
      return fail(output::make_error("deletion requires --force in structured or noninteractive use",
                                     output::code::kConfirmationRequired, 2));
    }
    auto confirmed = confirm_computer_deletion(ctx, cmd, computer, deps);
    // An aborted prompt counts as an answer of no; any other prompt error fails the command.
    if (!confirmed && !prompt::is_aborted(confirmed.error())) return fail(confirmed.error());
    // A cancel is not an error: it prints a message and returns the writer's status.
    if (!confirmed || !*confirmed) return out.fields(json::Value::map(), {"Deletion cancelled."});
  }

  // The reply says nothing the user needs: success is the service accepting it.
  if (auto reply = client.json(ctx, "DELETE", path); !reply) return fail(reply.error());
  // id is the computer as typed, since nothing is read from the reply.
  return out.success(json::Value::map({{"deleted", true}, {"id", computer}}), "Deleted " + computer);
}

}  // namespace

std::unique_ptr<cli::Command> delete_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("delete [computer]", "Delete a computer permanently");
  cmd->aliases = {"rm", "remove", "rmdir"};
  cmd->args = cli::maximum_args(1);
  // -y is the short form of --force.
  cmd->flags().add_bool("force", 'y', false, "Skip confirmation");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto computer = required(args, 0, "computer");
    if (!computer) return fail(computer.error());
    // Refused before the question: "." must never be offered for deletion, let
    // alone reach DELETE /api/computers/.
    auto path = computer_path(*computer);
    if (!path) return fail(command_error(path.error()));
    const bool force = self.get_bool("force").value_or(false);
    return run(
        self, false,
        [&](const Context& run_ctx, const api::Client& client, const output::Writer& out) {
          return delete_computer(run_ctx, self, client, out, *computer, *path, force, deps);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
