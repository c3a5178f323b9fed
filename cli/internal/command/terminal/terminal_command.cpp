/*
 * Checks and dispatches the terminal and enter commands and their list and end subcommands.
 * enter_terminal refuses bad arguments before any request. Inside run it looks up the computer,
 * prints its banner, picks a progress label and hands TerminalOptions to a TerminalSessionRunner,
 * which tests replace. list_terminals decodes every session with decode_terminal_info before
 * printing anything, then renders each with terminal_info_json and terminal_state. end_terminal
 * escapes the session id into the DELETE path.
 */
#include "internal/command/terminal/terminal_command.hpp"

#include <string_view>
#include <utility>

#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/presentation.hpp"
#include "internal/command/shell_quote.hpp"
#include "internal/output/output.hpp"
#include "platform/core/env.hpp"

namespace vorn::command {

namespace {

// Same label as the ticket requests use, so a refused id reads alike everywhere.
constexpr std::string_view kSessionLabel = "terminal session";

// Exit status 2 puts a missing console among the usage errors.
vorn::Error interactive_required(std::string message) {
  return output::make_error(std::move(message), output::code::kInteractiveRequired, 2);
}

TerminalSessionRunner default_session_runner() {
  return [](const Context& ctx, const api::Client& client, const Dependencies& deps, TerminalOptions options) {
    return run_terminal_session(ctx, client, deps, std::move(options));
  };
}

// The banner goes out only after get_computer succeeded, so an unknown computer prints nothing and
// never reaches the runner.
Status open_terminal(const Context& ctx, const api::Client& client, const Dependencies& deps,
                     const std::string& computer, const std::string& session_id, const std::string& command_line,
                     const TerminalSessionRunner& session) {
  auto record = get_computer(ctx, client, computer);
  if (!record) return fail(record.error());
  auto lines = computer_entry_lines(*record, color_enabled(deps));
  if (!lines) return fail(lines.error());
  // Without an output stream the banner is skipped rather than treated as a failure.
  if (deps.out != nullptr) {
    if (auto st = write_human_lines(*deps.out, *lines); !st) return st;
  }

  // get_computer guarantees non-blank slug and status; from here on the computer
  // is named by its slug, even when it was entered by id.
  std::string slug = record->find("slug")->as_string();
  // A resume id wins over the computer's state: --session abc on a cold computer gives "Resuming
  // terminal abc", not "Waking ...".
  std::string progress;
  if (!session_id.empty()) {
    progress = "Resuming terminal " + session_id;
  } else if (record->find("status")->as_string() == "cold") {
    progress = "Waking " + slug;
  } else {
    progress = "Opening " + slug;
  }

  TerminalOptions options;
  options.computer = slug;
  options.session_id = session_id;
  options.command = command_line;
  options.progress = std::move(progress);
  // A runner result of 3 becomes an ExitError with status 3; a failure of the runner itself passes
  // on unchanged.
  auto status = session(ctx, client, deps, std::move(options));
  if (!status) return fail(status.error());
  if (*status == 0) return ok();
  // The session has shown how it ended; only the status is left to pass on.
  return fail(output::exit_error(*status));
}

Status list_terminals(const Context& ctx, const api::Client& client, const output::Writer& out,
                      const std::string& computer) {
  // computer_path refuses "." and ".." before any request is sent.
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  auto reply = client.json(ctx, "GET", *path + "/terminals");
  if (!reply) return fail(reply.error());
  ResponseFields fields;
  // A missing or non-array sessions member is recorded under response.sessions, and the status
  // check stops before any element is read.
  std::span<const json::Value> elements = fields.values(reply->find("sessions"), "response.sessions");
  if (auto st = fields.status(); !st) return st;

  json::Value sessions = json::Value::array();
  std::vector<std::string> lines;
  // Every element is decoded before out.fields, so one bad element, even the last, leaves standard
  // output empty.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto info = decode_terminal_info(elements[i], i);
    if (!info) return fail(info.error());
    sessions.push(terminal_info_json(*info));
    // The line is id, two spaces, state, then the command only when one was given. For a login
    // shell that ended this gives "t2  exited 0 (SIGHUP)".
    std::string line = info->id + "  " + terminal_state(*info);
    if (!info->command.empty()) line += "  " + info->command;
    lines.push_back(std::move(line));
  }
  if (lines.empty()) lines.push_back("No terminal sessions on " + computer + ".");
  // The envelope is a map, which the writer prints with sorted keys, while each session record
  // keeps its own key order.
  json::Value fields_out = json::Value::map();
  fields_out.set("sessions", std::move(sessions));
  return out.fields(std::move(fields_out), lines);
}

Status end_terminal(const Context& ctx, const api::Client& client, const output::Writer& out,
                    const std::string& computer, const std::string& session_id) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  // The id is percent-escaped as one path segment, so "a/b c" becomes a%2Fb%20c; the output keeps
  // the id as typed.
  auto segment = path_segment(session_id, kSessionLabel);
  if (!segment) return fail(segment.error());
  // The DELETE reply body is not read; only a failed request matters.
  if (auto reply = client.json(ctx, "DELETE", *path + "/terminals/" + *segment); !reply) return fail(reply.error());
  return out.success(json::Value::map({{"computer", computer}, {"session", session_id}, {"ended", true}}),
                     "Ended terminal " + session_id);
}

// exact_args(1) makes the bracketed computer mandatory, so a missing one is refused by the
// argument count before run.
std::unique_ptr<cli::Command> terminal_list_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("list [computer]", "List terminal sessions");
  cmd->args = cli::exact_args(1);
  // deps is copied into the stored action because the returned command keeps it after this
  // function returns.
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return list_terminals(c, client, out, args[0]);
        },
        deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> terminal_end_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("end [computer] [session]", "End a terminal session");
  cmd->args = cli::exact_args(2);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return end_terminal(c, client, out, args[0], args[1]);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

// ResponseFields keeps the first failure, and later reads leave it alone. The fields are therefore
// read in table order, which decides the bad field that gets named, and the status is checked once
// after all reads.
Result<TerminalInfo> decode_terminal_info(const json::Value& value, std::size_t index) {
  const std::string label = element_label("response.sessions", index);
  ResponseFields fields;
  // A non-object stops here with ": expected object", before any member lookup.
  const json::Value& object = fields.object(value, label);
  if (auto st = fields.status(); !st) return fail(st.error());
  auto member = [&](std::string_view key) { return object.find(key); };
  auto field = [&](std::string_view key) { return label + "." + std::string(key); };

  TerminalInfo info;
  // text trims and needs a non-empty string: "  t2 " reads as t2, and " " fails. string_value
  // accepts an empty command but not a missing one. optional_text takes null as empty.
  info.id = fields.text(member("id"), field("id"));
  info.pid = fields.integer(member("pid"), field("pid"));
  info.started_at = fields.text(member("started_at"), field("started_at"));
  info.cols = fields.integer(member("cols"), field("cols"));
  info.rows = fields.integer(member("rows"), field("rows"));
  info.command = fields.string_value(member("command"), field("command"));
  info.cwd = fields.optional_text(member("cwd"), field("cwd"));
  info.running = fields.boolean(member("running"), field("running"));
  info.attached = fields.boolean(member("attached"), field("attached"));
  info.expires_at = fields.optional_text(member("expires_at"), field("expires_at"));
  info.signal = fields.optional_text(member("signal"), field("signal"));
  info.ended_at = fields.optional_text(member("ended_at"), field("ended_at"));
  info.bytes_written = fields.integer(member("bytes_written"), field("bytes_written"));
  info.bytes_dropped = fields.integer(member("bytes_dropped"), field("bytes_dropped"));
  info.next_id = fields.integer(member("next_id"), field("next_id"));
  // A present exit_code must be a number: null would hide whether the process exited.
  if (const json::Value* code = member("exit_code"); code != nullptr) {
    info.exit_code = fields.integer(code, field("exit_code"));
  }
  if (auto st = fields.status(); !st) return fail(st.error());
  return info;
}

// The record keeps insertion order, so the camelCase keys come out as set here. An exit code of 0
// is still written, because only an absent one is left out.
json::Value terminal_info_json(const TerminalInfo& info) {
  json::Value record = json::Value::record();
  record.set("id", info.id);
  record.set("pid", info.pid);
  record.set("startedAt", info.started_at);
  record.set("cols", info.cols);
  record.set("rows", info.rows);
  record.set("command", info.command);
  if (!info.cwd.empty()) record.set("cwd", info.cwd);
  record.set("running", info.running);
  record.set("attached", info.attached);
  if (!info.expires_at.empty()) record.set("expiresAt", info.expires_at);
  if (info.exit_code) record.set("exitCode", *info.exit_code);
  if (!info.signal.empty()) record.set("signal", info.signal);
  if (!info.ended_at.empty()) record.set("endedAt", info.ended_at);
  record.set("bytesWritten", info.bytes_written);
  record.set("bytesDropped", info.bytes_dropped);
  record.set("nextId", info.next_id);
  return record;
}

// Running wins over any exit data, and an exit code over a signal alone. Not running with
// exit_code 0 and SIGHUP gives "exited 0 (SIGHUP)", and attached is ignored once the process
// stopped.
std::string terminal_state(const TerminalInfo& info) {
  if (info.running) {
    if (info.attached) return "attached";
    if (!info.expires_at.empty()) return "detached until " + human_timestamp(info.expires_at);
    return "detached";
  }
  if (info.exit_code) {
    std::string state = "exited " + std::to_string(*info.exit_code);
    if (!info.signal.empty()) state += " (" + info.signal + ")";
    return state;
  }
  if (!info.signal.empty()) return "signal " + info.signal;
  return "ended";
}

Status enter_terminal(cli::Command& cmd, const Context& ctx, const std::vector<std::string>& args,
                      const std::optional<std::string>& session_id, const Dependencies& deps,
                      const TerminalSessionRunner& session) {
  // JSON mode is refused before the console check, so --json without consoles still gets the hint
  // about exec --json.
  if (writer_json(cmd)) {
    return fail(interactive_required("enter requires an interactive terminal; use vorn exec --json for automation"));
  }
  if (!deps.input_tty || !deps.output_tty) return fail(interactive_required("enter requires an interactive terminal"));
  auto computer = required(args, 0, "computer");
  if (!computer) return fail(computer.error());
  // A --session of only blanks is refused; a non-blank id keeps its spaces and is sent on as
  // typed.
  if (session_id && trim_space(*session_id).empty()) return fail(invalid("session id must not be empty"));
  const std::string session_value = session_id.value_or(std::string());

  std::string command_line;
  if (!session_value.empty()) {
    if (args.size() > 1) return fail(invalid("a command cannot be supplied when resuming a terminal session"));
  } else if (args.size() > 1) {
    // The command must start right after the computer, behind "--". "box x -- htop" puts the dash
    // at 2 and "-- box htop" at 0, "box htop 5" has no dash, and all three are refused.
    if (cmd.args_len_at_dash() != 1) return fail(invalid("command arguments must follow --"));
    // Each word is quoted for the remote shell, so echo, it's and a b become echo 'it'"'"'s' 'a
    // b'.
    command_line = shell_command(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // The id goes into request paths later on; "." and ".." are refused while
  // nothing has been sent yet.
  if (!session_value.empty()) {
    // The id is only validated here; the value itself goes on unescaped.
    if (auto segment = path_segment(session_value, kSessionLabel); !segment) return fail(segment.error());
  }

  return run(
      cmd, false,
      [&](const Context& c, const api::Client& client, const output::Writer&) {
        return open_terminal(c, client, deps, *computer, session_value, command_line, session);
      },
      deps, ctx);
}

std::unique_ptr<cli::Command> terminal_command(const Dependencies& deps) {
  return terminal_command(deps, default_session_runner());
}

std::unique_ptr<cli::Command> enter_command(const Dependencies& deps) {
  return enter_command(deps, default_session_runner());
}

// terminal accepts at most the computer and passes no session id, so it never carries a command
// and never resumes.
std::unique_ptr<cli::Command> terminal_command(const Dependencies& deps, TerminalSessionRunner session) {
  auto cmd = std::make_unique<cli::Command>(kTerminal);
  cmd->args = cli::maximum_args(1);
  cmd->action = [deps, session = std::move(session)](const Context& ctx, cli::Command& self,
                                                     const std::vector<std::string>& args) -> Status {
    return enter_terminal(self, ctx, args, std::nullopt, deps, session);
  };
  cmd->add(terminal_list_command(deps));
  cmd->add(terminal_end_command(deps));
  return cmd;
}

std::unique_ptr<cli::Command> enter_command(const Dependencies& deps, TerminalSessionRunner session) {
  auto cmd = std::make_unique<cli::Command>(kEnter);
  cmd->args = cli::arbitrary_args();
  cmd->flags().add_string("session", 0, "", "Resume an existing terminal session");
  cmd->action = [deps, session = std::move(session)](const Context& ctx, cli::Command& self,
                                                     const std::vector<std::string>& args) -> Status {
    std::optional<std::string> session_id;
    // changed tells an explicitly empty --session from an absent one, so --session "" reaches the
    // blank check instead of opening a new session.
    if (self.changed("session")) session_id = self.get_string("session").value_or(std::string());
    return enter_terminal(self, ctx, args, session_id, deps, session);
  };
  return cmd;
}

}  // namespace vorn::command
