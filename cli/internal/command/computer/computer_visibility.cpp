/*
 * Sets who can reach a computer, either from the "public" and "private" subcommands or, for a bare
 * "share", from a question asked on the console. The subcommands go straight to set_visibility
 * through one_computer_command. Bare "share" checks the name, refuses unless input and output are
 * both consoles and the output is not JSON, then asks through choose_visibility inside run() by
 * way of share_bare. set_visibility sends the PUT, then normalises and validates the reply before
 * anything is printed, so a bad record produces an error and no success line.
 */
#include "internal/command/computer/computer_visibility.hpp"

#include <array>
#include <utility>

#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/computer/computers.hpp"
#include "internal/command/presentation.hpp"
#include "platform/prompt/prompt.hpp"

namespace vorn::command {

namespace {

// The prefix validation errors start with, as in "response.computer.status: expected non-empty
// string".
constexpr std::string_view kRecordLabel = "response.computer";

// There are three outcomes. A prompt error that is not an abort fails. An abort, or the empty word
// from Cancel, prints "Sharing unchanged." and succeeds without a request. Any other word goes to
// set_visibility.
Status share_bare(const Context& ctx, cli::Command& cmd, const api::Client& client, const output::Writer& out,
                  const std::string& computer, const Dependencies& deps) {
  auto word = choose_visibility(ctx, cmd, computer, deps);
  // Giving up is an answer: nothing changes and nothing is wrong. A cancelled
  // context or a console that cannot be read is a failure, which run() reports.
  if (!word && !prompt::is_aborted(word.error())) return fail(word.error());
  // Here a missing word can only be an abort, because every other prompt error has already
  // returned.
  if (!word || word->empty()) return write_human_lines(out.remote_stdout(), {"Sharing unchanged."});
  return set_visibility(ctx, client, out, computer, *word);
}

// The word is captured as an owned std::string, so the action stored on the command does not
// depend on the caller's view. The usage string becomes "<word> [computer]".
std::unique_ptr<cli::Command> share_subcommand(const Dependencies& deps, std::string_view word,
                                               std::string_view summary) {
  return one_computer_command(deps, std::string(word) + " [computer]", std::string(summary),
                              [word = std::string(word)](const Context& ctx, const api::Client& client,
                                                         const output::Writer& out, const std::string& computer) {
                                return set_visibility(ctx, client, out, computer, word);
                              });
}

}  // namespace

// A name that computer_path rejects fails before any request is made. The reply must pass both
// normalize_computer and display_computer before out.success is reached, so output is written only
// for a record that checks out. In JSON mode the normalised record is printed under "computer".
Status set_visibility(const Context& ctx, const api::Client& client, const output::Writer& out,
                      const std::string& computer, std::string_view word) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  auto reply =
      client.json(ctx, "PUT", *path + "/visibility", json::Value::map({{"visibility", std::string(word)}}));
  if (!reply) return fail(reply.error());
  auto record = normalize_computer(*reply, kRecordLabel);
  if (!record) return fail(record.error());
  auto shown = display_computer(*record, kRecordLabel);
  if (!shown) return fail(shown.error());
  // The reply's slug, not what was typed: an ID given here is shown as the name.
  return out.success(json::Value::map({{"computer", std::move(*record)}}), shown->name + " is now " + std::string(word));
}

// The prompt reads and writes the command's own streams, takes accessible mode from the
// environment and colour from the dependencies. Each option pairs a label with the word it
// returns. Cancel returns "", which share_bare treats as leaving the computer unchanged.
Result<std::string> choose_visibility(const Context& ctx, cli::Command& cmd, std::string_view computer,
                                      const Dependencies& deps) {
  prompt::Terminal term;
  term.in = &cmd.in();
  term.out = &cmd.out();
  term.accessible = prompt::accessible_requested(deps.env);
  term.show_help = false;
  term.color = color_enabled(deps);
  // Static, so the option table is built once and not on every question.
  static const std::array<prompt::Option, 3> kOptions = {{
      {"Private — authorized members only", "private"},
      {"Public — anyone with the link", "public"},
      {"Cancel — leave it unchanged", ""},
  }};
  // Escaped: the name is the user's text, but a pasted control sequence must not
  // reach the terminal as one.
  std::string title = "How should " + output::safe_text(computer) + " be reachable?";
  // "private" is the starting selection, so pressing Enter alone picks it. Errors, including an
  // abort, are returned unchanged for share_bare to sort out.
  return prompt::select(ctx, term, title, kOptions, "private");
}

// Takes at most one argument. The two subcommands handle explicit words, and the parent's own
// action handles the bare form.
std::unique_ptr<cli::Command> share_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kShare);
  cmd->args = cli::maximum_args(1);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    // With no argument, required() fails here, before any console check.
    auto computer = required(args, 0, "computer");
    if (!computer) return fail(computer.error());
    // Before the question: a name that cannot be sent is not worth asking about.
    if (auto path = computer_path(*computer); !path) return fail(command_error(path.error()));
    // A pipe on either side, or --json, makes asking impossible. The error names both subcommands
    // so a script can be fixed.
    if (!deps.input_tty || !deps.output_tty || writer_json(self)) {
      return fail(invalid("visibility is required; run vorn share public " + *computer + " or vorn share private " +
                          *computer));
    }
    // The question runs inside run(), which supplies the client and writer and reports whatever
    // share_bare returns.
    return run(
        self, false,
        [&](const Context& run_ctx, const api::Client& client, const output::Writer& out) {
          return share_bare(run_ctx, self, client, out, *computer, deps);
        },
        deps, ctx);
  };
  cmd->add(share_subcommand(deps, "public", "Make a computer public"));
  cmd->add(share_subcommand(deps, "private", "Make a computer private"));
  return cmd;
}

}  // namespace vorn::command
