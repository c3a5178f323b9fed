/*
 * Implements start and stop as one flow that differs only in a Transition. Each command POSTs to
 * the computer's path plus a suffix, normalizes and checks the returned record, then reports
 * through a progress line or the output writer. lifecycle_command builds either command from the
 * Transition that transition returns, and it checks the argument and path before run is called.
 */
#include "internal/command/computer_lifecycle.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "internal/command/command.hpp"
#include "internal/command/computer_record.hpp"
#include "internal/command/presentation.hpp"

namespace vorn::command {

namespace {

constexpr std::string_view kRecordLabel = "response.computer";

// What differs between waking and archiving; the flow is the same.
struct Transition {
  std::string_view use;
  std::vector<std::string> aliases;
  std::string_view short_help;
  // Appended to the computer's path, e.g. "/start".
  std::string_view suffix;
  std::string_view progress;      // followed by the computer as typed
  std::string_view verb;          // "Failed to <verb> <computer>"
  std::string_view live_success;  // followed by the slug of the reply
  std::string_view success;       // followed by the slug of the reply
};

// Returns references to function-local statics that live for the whole program; the action below
// captures t by reference and relies on this.
const Transition& transition(bool start) {
  static const Transition wake{"start [computer]", {"wake", "resume"}, "Wake a computer", "/start",
                               "Waking ",          "start",            "Ready ",          "Started"};
  static const Transition archive{"stop [computer]", {"sleep", "archive"}, "Archive a computer", "/archive",
                                  "Archiving ",      "stop",               "Archived ",          "Stopped"};
  return start ? wake : archive;
}

Status change_power(const Context& ctx, const api::Client& client, const output::Writer& out, const Transition& t,
                    const std::string& computer, const std::string& path, const Dependencies& deps) {
  const std::string failure = "Failed to " + std::string(t.verb) + " " + computer;
  // The line is live only on a terminal outside JSON mode.
  ElapsedLine line = begin_elapsed(std::string(t.progress) + computer, deps.output_tty && !out.json(), deps);
  auto failed = [&](const vorn::Error& err) {
    line.complete(failure, false);
    return fail(err);
  };

  // POST with no body, e.g. to path + "/archive" for stop.
  auto reply = client.json(ctx, "POST", path + std::string(t.suffix));
  if (!reply) return failed(reply.error());
  auto record = normalize_computer(*reply, kRecordLabel);
  if (!record) return failed(record.error());
  // Both checks run before any output, in JSON mode too.
  auto shown = display_computer(*record, kRecordLabel);
  if (!shown) return failed(shown.error());

  // The completed line is the whole human result; repeating it below would say it twice.
  if (line.live()) {
    line.complete(std::string(t.live_success) + shown->name, true);
    return ok();
  }
  // The success text gets its own space, e.g. "Started box", while live_success carries a trailing
  // space instead.
  return out.success(json::Value::map({{"computer", *record}}), std::string(t.success) + " " + shown->name);
}

}  // namespace

std::unique_ptr<cli::Command> lifecycle_command(const Dependencies& deps, bool start) {
  const Transition& t = transition(start);
  auto cmd = std::make_unique<cli::Command>(std::string(t.use), std::string(t.short_help));
  cmd->aliases = t.aliases;
  cmd->args = cli::maximum_args(1);
  cmd->action = [deps, &t](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto computer = required(args, 0, "computer");
    if (!computer) return fail(computer.error());
    auto path = computer_path(*computer);
    // A bad path is refused before run, so no request is sent and no progress line starts.
    if (!path) return fail(command_error(path.error()));
    return run(
        self, false,
        [&](const Context& run_ctx, const api::Client& client, const output::Writer& out) {
          return change_power(run_ctx, client, out, t, *computer, *path, deps);
        },
        deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> start_command(const Dependencies& deps) { return lifecycle_command(deps, true); }

std::unique_ptr<cli::Command> stop_command(const Dependencies& deps) { return lifecycle_command(deps, false); }

}  // namespace vorn::command
