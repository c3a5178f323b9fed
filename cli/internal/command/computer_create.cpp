/*
 * Implements the create command. Its action reads the flags and the optional name into
 * CreateOptions and checks them with validate before run is called. create_computer then posts a
 * body built by request_body, normalizes and checks the reply, and prints the result. With a live
 * progress line that result is the completed line plus access lines and next-step hints. Otherwise
 * it is the normalized record in JSON mode, or the summary from create_lines.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/command.hpp"
#include "internal/command/computer_lifecycle.hpp"
#include "internal/command/computer_record.hpp"
#include "internal/command/presentation.hpp"

namespace vorn::command {

namespace {

// Label under which normalize_computer and display_computer report problems with the reply's
// record.
constexpr std::string_view kRecordLabel = "response.computer";

struct CreateOptions {
  std::string name;  // the first argument exactly as typed, "" when none
  std::string command;
  std::string cwd;
  std::int64_t port = 0;
  // Set when --port was typed at all, so an explicit --port 0 can be told apart from the default
  // 0.
  bool port_given = false;
  std::string network;
  std::vector<std::string> allow_hosts;
  bool blank = false;
  std::string visibility;
  std::string ttl;
};

CreateOptions read_options(const cli::Command& cmd, const std::vector<std::string>& args) {
  CreateOptions o;
  // The name is kept exactly as typed; maximum_args(1) means there is never a second argument to
  // read.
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
  // Blank creation conflicts with any startup setting; a typed --port 0 slips past this check
  // because port is 0, but the range check below refuses it.
  if (o.blank && (!o.command.empty() || !o.cwd.empty() || o.port != 0)) {
    return fail(invalid("blank creation cannot include command, cwd, or port"));
  }
  // Only a typed port is range-checked: --port 0 gives port_given true and 0 < 1, so it is
  // refused, while no --port leaves 0 and passes.
  if (o.port_given && (o.port < 1 || o.port > 65535)) return fail(invalid("port must be between 1 and 65535"));
  if (!o.network.empty() && o.network != "open" && o.network != "allowlist" && o.network != "none") {
    return fail(invalid("network mode must be open, allowlist, or none"));
  }
  if (!o.visibility.empty() && o.visibility != "public" && o.visibility != "private") {
    return fail(invalid("visibility must be public or private"));
  }
  // --allow-host with no --network, or with open or none, is refused; an allowlist with no hosts
  // is let through.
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
  // start is sent only when some startup field is set; a port of 0 counts as unset and is left
  // out.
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
    // E.g. --network allowlist --allow-host a.com gives mode allowlist with allowed_hosts
    // ["a.com"], while --network open gives mode open with allowed_hosts null.
    body.set("network_policy", json::Value::map({{"mode", o.network}, {"allowed_hosts", std::move(hosts)}}));
  }
  if (!o.ttl.empty()) body.set("auto_delete_after", o.ttl);
  // blank is sent only when true; its absence means not blank.
  if (o.blank) body.set("blank", true);
  if (!o.visibility.empty()) body.set("visibility", o.visibility);
  return body;
}

Status create_computer(const Context& ctx, const api::Client& client, const output::Writer& out,
                       const CreateOptions& options, const Dependencies& deps) {
  // Progress and failure text use the name as typed, or "computer" when none was given.
  const std::string display = options.name.empty() ? std::string("computer") : options.name;
  const std::string failure = "Failed to create " + display;
  // The line is asked to be live only on a terminal outside JSON mode.
  ElapsedLine line = begin_elapsed("Creating " + display, deps.output_tty && !out.json(), deps);
  // Every failure after this point first closes the progress line as failed, so it is never left
  // running.
  auto failed = [&](const vorn::Error& err) {
    line.complete(failure, false);
    return fail(err);
  };

  auto reply = client.json(ctx, "POST", "/api/computers", request_body(options));
  if (!reply) return failed(reply.error());
  // Both checks run before any output, so even JSON mode fails on a record that display_computer
  // cannot show.
  auto record = normalize_computer(*reply, kRecordLabel);
  if (!record) return failed(record.error());
  auto shown = display_computer(*record, kRecordLabel);
  if (!shown) return failed(shown.error());

  // JSON mode prints the normalized record, not the raw reply.
  if (out.json()) return out.fields(json::Value::map({{"computer", *record}}), {});

  if (line.live()) {
    // The success line names the slug from the reply's record, so it names the computer even when
    // no name was typed.
    line.complete("Created " + shown->name, true);
    const bool color = color_enabled(deps);
    std::vector<std::string> lines = computer_access_lines(shown->name, color, *shown);
    lines.emplace_back();
    lines.push_back(next_line(color, {"cd " + shown->name, "open " + shown->name}));
    // The live result is written straight to remote_stdout, not through out.fields.
    return write_human_lines(out.remote_stdout(), lines);
  }

  // Without a live line the summary comes from create_lines, which can itself fail.
  auto summary = create_lines(shown->name, *record);
  if (!summary) return fail(summary.error());
  return out.fields(json::Value::map(), *summary);
}

}  // namespace

std::unique_ptr<cli::Command> create_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("create [name]", "Create a computer");
  cmd->aliases = {"new", "mkdir"};
  cmd->args = cli::maximum_args(1);
  auto& flags = cmd->flags();
  flags.add_string("command", 0, "", "Startup command");
  flags.add_string("cwd", 0, "", "Startup working directory");
  flags.add_int("port", 0, 0, "Startup port");
  flags.add_string("network", 0, "", "Outbound network mode");
  flags.add_string_array("allow-host", 0, "Allowed outbound host");
  flags.add_bool("blank", 0, false, "Create from a blank image");
  flags.add_string("visibility", 0, "", "public or private");
  flags.add_string("ttl", 0, "", "Delete after a duration such as 30m");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    CreateOptions options = read_options(self, args);
    // Options are checked before run, so invalid flags never lead to a request.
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

}  // namespace vorn::command
