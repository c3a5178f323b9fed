/*
 * Builds the create, start/stop and delete commands for computers. Each builder registers its
 * flags and an action that reads and checks arguments locally, then passes a callback to `run`,
 * which supplies the API client and output writer. The callback sends one request, checks the
 * reply with normalize_computer and then display_computer, and prints either the normalized record
 * as JSON or human lines. Start and stop share one flow, parameterized by a static Transition.
 * Delete sends its request only after --force or a confirmed prompt, and a live elapsed line,
 * where one is drawn, is completed with a failure label before any error is returned.
 */
#include "internal/command/computer/computer_mutations.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/presentation.hpp"
#include "internal/output/output.hpp"
#include "platform/prompt/prompt.hpp"

namespace vorn::command {

namespace {

// Prefix for paths in reply-validation errors, as the tests show with "response.computer.slug:
// expected non-empty string".
constexpr std::string_view kRecordLabel = "response.computer";

// Empty strings, zero and false mean "not given" throughout validate and request_body; port is the
// exception, because port_given is needed to tell an explicit 0 apart from no flag.
struct CreateOptions {
  std::string name;  // the first argument exactly as typed, "" when none
  std::string command;
  std::string cwd;
  std::int64_t port = 0;
  // Both "--port 0" and no --port leave port at 0; only the first is refused by the range check in
  // validate.
  bool port_given = false;
  std::string network;
  std::vector<std::string> allow_hosts;
  bool blank = false;
  std::string visibility;
  std::string ttl;
};

// Copies each flag or its default without trimming or checking. Only args[0] is read, and the
// command's maximum_args(1) refuses a second argument before the action runs.
CreateOptions read_options(const cli::Command& cmd, const std::vector<std::string>& args) {
  CreateOptions o;
  if (!args.empty()) o.name = args[0];
  o.command = cmd.get_string("command").value_or("");
  o.cwd = cmd.get_string("cwd").value_or("");
  o.port = cmd.get_int("port").value_or(0);
  o.port_given = cmd.changed("port");
  o.network = cmd.get_string("network").value_or("");
  o.allow_hosts = cmd.get_string_array("allow-host").value_or(std::vector<std::string>{});
  o.blank = cmd.get_bool("blank").value_or(false);
  o.visibility = cmd.get_string("visibility").value_or("");
  o.ttl = cmd.get_string("ttl").value_or("");
  return o;
}

// Only what the client can know for certain is refused here; hosts, durations
// and an allowlist without hosts are the service's to judge.
Status validate(const CreateOptions& o) {
  // The blank rule runs first, so "--blank --port 70000" reports the blank error. "--blank --port
  // 0" passes it because port is 0, and then fails the range check below.
  if (o.blank && (!o.command.empty() || !o.cwd.empty() || o.port != 0)) {
    return fail(invalid("blank creation cannot include command, cwd, or port"));
  }
  // Checked only when the flag was given, so the default 0 is accepted while 0, -1 and 65536 are
  // refused.
  if (o.port_given && (o.port < 1 || o.port > 65535)) return fail(invalid("port must be between 1 and 65535"));
  // Matching is exact, so "Open" or " open" are refused.
  if (!o.network.empty() && o.network != "open" && o.network != "allowlist" && o.network != "none") {
    return fail(invalid("network mode must be open, allowlist, or none"));
  }
  if (!o.visibility.empty() && o.visibility != "public" && o.visibility != "private") {
    return fail(invalid("visibility must be public or private"));
  }
  // This also fires when --network is omitted. The opposite case, allowlist with no hosts, passes
  // and is sent with allowed_hosts null.
  if (!o.allow_hosts.empty() && o.network != "allowlist") {
    return fail(invalid("--allow-host requires --network allowlist"));
  }
  return ok();
}

// Values go out as typed: trimming here would make the service see a name or a
// duration other than the one the user wrote.
json::Value request_body(const CreateOptions& o) {
  json::Value body = json::Value::map();
  if (!o.name.empty()) body.set("slug", o.name);
  // "start" appears only when some start-up field is set, and holds only those fields. For
  // example, --cwd " /srv " alone gives {"start":{"cwd":" /srv "}}.
  if (!o.command.empty() || !o.cwd.empty() || o.port != 0) {
    json::Value start = json::Value::map();
    if (!o.command.empty()) start.set("command", o.command);
    if (!o.cwd.empty()) start.set("cwd", o.cwd);
    if (o.port != 0) start.set("port", o.port);
    body.set("start", std::move(start));
  }
  if (!o.network.empty()) {
    json::Value hosts;  // null: no host was named
    if (!o.allow_hosts.empty()) {
      hosts = json::Value::array();
      for (const auto& host : o.allow_hosts) hosts.push(host);
    }
    // Once a mode is given, allowed_hosts is always present, as null or as the hosts in
    // command-line order. A value containing commas, such as "a.example,b.example", stays one
    // host.
    body.set("network_policy", json::Value::map({{"mode", o.network}, {"allowed_hosts", std::move(hosts)}}));
  }
  if (!o.ttl.empty()) body.set("auto_delete_after", o.ttl);
  if (o.blank) body.set("blank", true);
  if (!o.visibility.empty()) body.set("visibility", o.visibility);
  return body;
}

Status create_computer(const Context& ctx, const api::Client& client, const output::Writer& out,
                       const CreateOptions& options, const Dependencies& deps) {
  // An empty first argument counts as no name, giving "Creating computer".
  const std::string display = options.name.empty() ? std::string("computer") : options.name;
  const std::string failure = "Failed to create " + display;
  // A live line is requested only for human output on an output console. In JSON mode nothing is
  // drawn, so the error stream carries only the JSON error.
  ElapsedLine line = begin_elapsed("Creating " + display, deps.output_tty && !out.json(), deps);
  // Every failure after the line has begun goes through here. It closes the line with "Failed to
  // create <name>" first, so the error text printed afterwards appears below it.
  auto failed = [&](const vorn::Error& err) {
    line.complete(failure, false);
    return fail(err);
  };

  // The route is fixed; the name travels only as "slug" in the body.
  auto reply = client.json(ctx, "POST", "/api/computers", request_body(options));
  if (!reply) return failed(reply.error());
  // normalize_computer produces the record printed in JSON mode, in which the tests see an absent
  // allowed_hosts filled with an empty array. display_computer derives what a person sees, such as
  // the trimmed slug. Both must succeed before anything is printed.
  auto record = normalize_computer(*reply, kRecordLabel);
  if (!record) return failed(record.error());
  auto shown = display_computer(*record, kRecordLabel);
  if (!shown) return failed(shown.error());

  // The record goes out unchanged, so a padded slug such as " box " stays padded in JSON even
  // though the human lines show "box".
  if (out.json()) return out.fields(json::Value::map({{"computer", *record}}), {});

  // On a console, the completed line takes the place of the "Created ... with ..." summary. After
  // it come the access lines, a blank line and the next-step hints.
  if (line.live()) {
    line.complete("Created " + shown->name, true);
    const bool color = color_enabled(deps);
    std::vector<std::string> lines = computer_access_lines(shown->name, color, *shown);
    lines.emplace_back();
    lines.push_back(next_line(color, {"cd " + shown->name, "open " + shown->name}));
    return write_human_lines(out.remote_stdout(), lines);
  }

  // Without a live line, create_lines builds the plain summary that redirected output gets.
  auto summary = create_lines(shown->name, *record);
  if (!summary) return fail(summary.error());
  return out.fields(json::Value::map(), *summary);
}

}  // namespace

std::unique_ptr<cli::Command> create_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kCreate);
  // Zero or one argument; the name is optional.
  cmd->args = cli::maximum_args(1);
  auto& flags = cmd->flags();
  // Every default is empty, zero or false, which are the "not given" values that read_options and
  // validate rely on.
  flags.add_string("command", 0, "", "Startup command");
  flags.add_string("cwd", 0, "", "Startup working directory");
  flags.add_int("port", 0, 0, "Startup port");
  flags.add_string("network", 0, "", "Outbound network mode");
  flags.add_string_array("allow-host", 0, "Allowed outbound host");
  flags.add_bool("blank", 0, false, "Create from a blank image");
  flags.add_string("visibility", 0, "", "public or private");
  flags.add_string("ttl", 0, "", "Delete after a duration such as 30m");
  // deps is captured by value because the stored action runs after this builder returns. validate
  // runs before run, so a bad flag ends with status 2 and sends no request.
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    CreateOptions options = read_options(self, args);
    if (auto st = validate(options); !st) return st;
    return run(
        self, false,
        [&](const Context& run_ctx, const api::Client& client, const output::Writer& out) {
          return create_computer(run_ctx, client, out, options, deps);
        },
        deps, ctx);
  };
  return cmd;
}

namespace {

// What differs between waking and archiving; the flow is the same.
struct Transition {
  // Refers to the inline kStart or kStop summary.
  const cli::Summary& summary;
  std::string_view suffix;
  std::string_view progress;      // followed by the computer as typed
  std::string_view verb;          // "Failed to <verb> <computer>"
  std::string_view live_success;  // followed by the slug of the reply
  std::string_view success;       // followed by the slug of the reply
};

// Both instances are function-local statics, so the reference that lifecycle_command's action
// captures stays valid for the program's lifetime.
const Transition& transition(bool start) {
  static const Transition wake{kStart, "/start", "Waking ", "start", "Ready ", "Started"};
  static const Transition archive{kStop, "/archive", "Archiving ", "stop", "Archived ", "Stopped"};
  return start ? wake : archive;
}

Status change_power(const Context& ctx, const api::Client& client, const output::Writer& out, const Transition& t,
                    const std::string& computer, const std::string& path, const Dependencies& deps) {
  // Built before the request, so the failure label is ready for any error path, for example
  // "Failed to start ghost".
  const std::string failure = "Failed to " + std::string(t.verb) + " " + computer;
  ElapsedLine line = begin_elapsed(std::string(t.progress) + computer, deps.output_tty && !out.json(), deps);
  auto failed = [&](const vorn::Error& err) {
    line.complete(failure, false);
    return fail(err);
  };

  // A bodyless POST to the computer's path plus "/start" or "/archive". computer_path
  // percent-encodes the name, so "a b/c" reaches /api/computers/a%20b%2Fc/start.
  auto reply = client.json(ctx, "POST", path + std::string(t.suffix));
  if (!reply) return failed(reply.error());
  auto record = normalize_computer(*reply, kRecordLabel);
  if (!record) return failed(record.error());
  auto shown = display_computer(*record, kRecordLabel);
  if (!shown) return failed(shown.error());

  // The completed line is the whole human result; repeating it below would say it twice.
  if (line.live()) {
    // The live and plain labels differ: a console shows "Ready box" or "Archived box", while plain
    // output shows "Started box" or "Stopped box".
    line.complete(std::string(t.live_success) + shown->name, true);
    return ok();
  }
  // The human text names the reply's display slug, not the argument, so "sleep c_1" prints
  // "Stopped box" when the reply's slug is box.
  return out.success(json::Value::map({{"computer", *record}}), std::string(t.success) + " " + shown->name);
}

}  // namespace

// Selects the Transition once, at build time, so the start and stop commands differ only in that
// table.
std::unique_ptr<cli::Command> lifecycle_command(const Dependencies& deps, bool start) {
  const Transition& t = transition(start);
  auto cmd = std::make_unique<cli::Command>(t.summary);
  cmd->args = cli::maximum_args(1);
  // Capturing t by reference is sound only because it binds to one of the statics in transition().
  cmd->action = [deps, &t](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    // Per the tests, a missing or all-space argument fails with "computer is required" and status
    // 2, and " box " is used as "box".
    auto computer = required(args, 0, "computer");
    if (!computer) return fail(computer.error());
    // Refusing here, before run, means "." or ".." never produces a request.
    auto path = computer_path(*computer);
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

// Both wrappers build independent commands, so they can be registered together.
std::unique_ptr<cli::Command> start_command(const Dependencies& deps) { return lifecycle_command(deps, true); }

std::unique_ptr<cli::Command> stop_command(const Dependencies& deps) { return lifecycle_command(deps, false); }

// Builds a prompt on the command's own input and output rather than the process streams, which
// lets tests feed answers through the dispatch.
Result<bool> confirm_computer_deletion(const Context& ctx, cli::Command& cmd, std::string_view computer,
                                       const Dependencies& deps) {
  prompt::Terminal term;
  term.in = &cmd.in();
  term.out = &cmd.out();
  // Accessible mode comes from the environment; in the tests, TERM=dumb yields the line-by-line
  // "[y/N]" question.
  term.accessible = prompt::accessible_requested(deps.env);
  term.show_help = false;
  term.color = color_enabled(deps);
  prompt::ConfirmSpec spec;
  // The name is passed through output::safe_text before it is placed in the question.
  spec.title = "Delete " + output::safe_text(computer) + " permanently?";
  spec.affirmative = "Delete";
  spec.negative = "Cancel";
  // Enter alone answers Cancel, as the console test shows when a bare carriage return cancels.
  spec.initial = false;
  return prompt::confirm(ctx, term, spec);
}

namespace {

Status delete_computer(const Context& ctx, cli::Command& cmd, const api::Client& client, const output::Writer& out,
                       const std::string& computer, const std::string& path, bool force, const Dependencies& deps) {
  // With --force, neither the console checks nor the prompt run, so JSON and piped use can delete.
  if (!force) {
    // Deleting is permanent: without a person at a console to say yes, the
    // caller has to say so on the command line.
    if (out.json() || !deps.input_tty || !deps.output_tty) {
      // Exit status 2 with code confirmation_required. A console on only one of input or output is
      // not enough.
      return fail(output::make_error("deletion requires --force in structured or noninteractive use",
                                     output::code::kConfirmationRequired, 2));
    }
    auto confirmed = confirm_computer_deletion(ctx, cmd, computer, deps);
    // An aborted prompt (end of input, Escape) falls through as a cancellation. Other prompt
    // errors, such as a failed read or a cancelled context, are returned as command errors.
    if (!confirmed && !prompt::is_aborted(confirmed.error())) return fail(confirmed.error());
    // The only error reaching here is an aborted prompt, so this prints "Deletion cancelled." and
    // exits 0, the same as a "no" answer.
    if (!confirmed || !*confirmed) return out.fields(json::Value::map(), {"Deletion cancelled."});
  }

  // The reply says nothing the user needs: success is the service accepting it.
  if (auto reply = client.json(ctx, "DELETE", path); !reply) return fail(reply.error());
  // Built from the argument rather than the reply, so a 204 with no body or an unexpected body
  // still prints "Deleted <computer>".
  return out.success(json::Value::map({{"deleted", true}, {"id", computer}}), "Deleted " + computer);
}

}  // namespace

std::unique_ptr<cli::Command> delete_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kDelete);
  cmd->args = cli::maximum_args(1);
  // -y is the short form.
  cmd->flags().add_bool("force", 'y', false, "Skip confirmation");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    // Same argument rule as start and stop: required and trimmed.
    auto computer = required(args, 0, "computer");
    if (!computer) return fail(computer.error());
    // Refused before the question: "." must never be offered for deletion, let
    // alone reach DELETE /api/computers/.
    auto path = computer_path(*computer);
    if (!path) return fail(command_error(path.error()));
    // Read before run, so the callback only sees the resolved choice.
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
