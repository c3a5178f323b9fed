/*
 * Builds the `service` command tree, each subcommand acting on one computer path. run completes a
 * port and a command line from flags, from words after -- or from an interactive form, then POSTs
 * them to <path>/service/run. show and status GET <path>/service, restart and stop POST to
 * <path>/service/<word>, and clear sends DELETE. Each reply except clear's passes validate_service
 * first. service_result then decodes the reply into a ServiceView and prints either the caller's
 * human lines or the view's JSON form.
 */
#include "internal/command/service/service_command.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/computer/computers.hpp"
#include "internal/command/port.hpp"
#include "internal/command/presentation.hpp"
#include "internal/command/service/service_logs.hpp"
#include "internal/command/shell_quote.hpp"
#include "platform/core/env.hpp"
#include "platform/prompt/prompt.hpp"

namespace vorn::command {

namespace {

constexpr std::string_view kPortMessage = "port must be between 1 and 65535";
// Also reported when the command line is missing and no form can be shown, since words after --
// are the only other way to give it.
constexpr std::string_view kDashMessage = "service command arguments must follow --";

// Prefix for decode error labels, e.g. label("port") is "response.service.port".
std::string label(std::string_view member) { return "response.service." + std::string(member); }

// A member passed through as it came; absent and null are both "not there".
json::Value raw(const json::Value& reply, std::string_view member) {
  const json::Value* value = reply.find(member);
  return value == nullptr ? json::Value() : *value;
}

// Accepts only one to five ASCII digits after trimming, so "+80" and "-1" fail before parsing, and
// "99999" parses but fails valid_port. With at most five digits, from_chars cannot fail or
// overflow.
std::optional<std::int64_t> form_port(std::string_view typed) {
  std::string_view digits = trim_space(typed);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (!valid_port(port)) return std::nullopt;
  return port;
}

Result<std::vector<std::string>> ask(const Context& ctx, cli::Command& cmd, bool port, bool command,
                                     const Dependencies& deps) {
  // Fields are added port first, then command, and the answers come back in that order;
  // service_inputs indexes them on that basis.
  std::vector<prompt::InputSpec> fields;
  if (port) {
    fields.push_back({.title = "Published port",
                      .placeholder = "3000",
                      .validate = [](std::string_view v) -> Status {
                        // The form refuses any port that form_port rejects, so the later parse of
                        // the answer matches what was accepted.
                        if (!form_port(v)) return fail(std::string(kPortMessage));
                        return ok();
                      }});
  }
  if (command) {
    fields.push_back({.title = "Command",
                      .placeholder = "python3 -m http.server 3000",
                      .validate = [](std::string_view v) -> Status {
                        if (trim_space(v).empty()) return fail("command is required");
                        return ok();
                      }});
  }
  // The form reads and writes through the command's own streams.
  prompt::Terminal term;
  term.in = &cmd.in();
  term.out = &cmd.out();
  term.accessible = prompt::accessible_requested(deps.env);
  term.show_help = false;
  term.color = color_enabled(deps);
  return prompt::group(ctx, term, fields);
}

Status read_service(const Context& ctx, const api::Client& client, const output::Writer& out,
                    const std::string& computer) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  auto reply = client.json(ctx, "GET", *path + "/service");
  if (!reply) return fail(reply.error());
  // Validation runs before decoding, so a reply without a status fails even when configured is
  // false, a reply that decode_service alone would accept.
  if (auto st = validate_service(*reply); !st) return st;
  auto lines = service_lines(*reply);
  if (!lines) return fail(lines.error());
  return service_result(out, *reply, *lines);
}

// show and status are the same read under two names.
std::unique_ptr<cli::Command> service_read(const Dependencies& deps, std::string_view word, std::string_view summary) {
  return one_computer_command(deps, std::string(word) + " [computer]", std::string(summary), read_service);
}

struct Mutation {
  std::string_view word;
  std::string_view summary;
  std::string_view done;
};

std::unique_ptr<cli::Command> service_mutation(const Dependencies& deps, const Mutation& m) {
  return one_computer_command(
      deps, std::string(m.word) + " [computer]", std::string(m.summary),
      [m](const Context& ctx, const api::Client& client, const output::Writer& out,
          const std::string& computer) -> Status {
        auto path = computer_path(computer);
        if (!path) return fail(path.error());
        // The line uses the computer as typed, e.g. "Stopped service for box".
        const std::vector<std::string> lines = {std::string(m.done) + " service for " + computer};
        if (m.word == "clear") {
          // What remains after clearing is known without reading the reply.
          if (auto reply = client.json(ctx, "DELETE", *path + "/service"); !reply) return fail(reply.error());
          // The DELETE reply body is ignored. Decoding {"configured":false} makes JSON mode print
          // {"success":true,"service":{"configured":false}}, and human mode prints the Cleared
          // line.
          return service_result(out, json::Value::map({{"configured", false}}), lines);
        }
        // restart and stop become POST <path>/service/restart and <path>/service/stop.
        auto reply = client.json(ctx, "POST", *path + "/service/" + std::string(m.word));
        if (!reply) return fail(reply.error());
        if (auto st = validate_service(*reply); !st) return st;
        return service_result(out, *reply, lines);
      });
}

std::unique_ptr<cli::Command> service_run(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("run [computer] -- <command...>", "Publish a durable service");
  // At least one argument is required, so args[0] below exists.
  cmd->args = cli::minimum_args(1);
  cmd->flags().add_int("port", 0, 0, "Published port");
  cmd->flags().add_string("cwd", 0, "", "Working directory");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    // Sent as typed, but never empty: POST /api/computers//service/run is a
    // path a proxy that merges slashes would send somewhere else.
    const std::string& computer = args[0];
    if (trim_space(computer).empty()) return fail(invalid("computer is required"));
    auto path = computer_path(computer);
    if (!path) return fail(command_error(path.error()));
    // Extra words are taken only after --, with exactly the computer before it; "run box python3"
    // fails here.
    if (args.size() > 1 && self.args_len_at_dash() != 1) return fail(invalid(std::string(kDashMessage)));
    ServiceInputs given;
    given.port = self.get_int("port").value_or(0);
    // A port of 0 means not given and leads to a prompt or a failure later; a given port outside
    // 1..65535 fails before any prompt.
    if (given.port != 0 && !valid_port(given.port)) return fail(invalid(std::string(kPortMessage)));
    // Words after -- are joined by shell_command, while a command typed into the form is sent as
    // written.
    if (args.size() > 1) given.command = shell_command(std::vector<std::string>(args.begin() + 1, args.end()));
    auto inputs = service_inputs(ctx, self, writer_json(self), std::move(given), deps);
    if (!inputs) return fail(inputs.error());

    json::Value body = json::Value::map({{"command", inputs->command}, {"port", inputs->port}});
    // cwd is sent only when non-empty, so an empty --cwd leaves the member out.
    if (auto cwd = self.get_string("cwd").value_or(""); !cwd.empty()) body.set("cwd", cwd);
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto reply = client.json(c, "POST", *path + "/service/run", body);
          if (!reply) return fail(reply.error());
          if (auto st = validate_service(*reply); !st) return st;
          // The message reports the port that was sent, not one read from the reply.
          return service_result(out, *reply, {"Published service on port " + std::to_string(inputs->port)});
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

Result<ServiceInputs> service_inputs(const Context& ctx, cli::Command& cmd, bool json, ServiceInputs given,
                                     const Dependencies& deps) {
  const bool need_port = given.port == 0;
  const bool need_command = given.command.empty();
  // With both values given, no form is shown, even on a console.
  if (!need_port && !need_command) return given;
  if (json || !deps.input_tty || !deps.output_tty) {
    // When both are missing, the port message wins: --json without --port and without words after
    // -- reports "port must be between 1 and 65535".
    return fail(invalid(std::string(need_port ? kPortMessage : kDashMessage)));
  }
  auto values = ask(ctx, cmd, need_port, need_command, deps);
  if (!values) {
    if (prompt::is_aborted(values.error())) {
      // Aborting the form becomes an interrupted error with exit code 130.
      return fail(output::make_error("command interrupted", output::code::kInterrupted, 130));
    }
    return fail(command_error(values.error()));
  }
  // next walks the answers in ask's order: when only the command was missing, it is answer 0.
  std::size_t next = 0;
  // The answer already passed form_port in the form's check; 0 is only a fallback.
  if (need_port) given.port = form_port((*values)[next++]).value_or(0);
  // Typed into the form, the line is the user's own shell text: sent without quoting.
  if (need_command) given.command = std::string(trim_space((*values)[next]));
  return given;
}

Status validate_service(const json::Value& reply) {
  // configured must be a boolean in every reply checked here.
  if (auto configured = response_boolean(reply.find("configured"), label("configured")); !configured) {
    return fail(configured.error());
  }
  if (auto status = api::string(json::member_or_null(reply, "status"), label("status")); !status) {
    return fail(status.error());
  }
  return ok();
}

Result<ServiceView> decode_service(const json::Value& reply) {
  ResponseFields fields;
  ServiceView view;
  // A bad configured ends decoding at once, so no later member is reported.
  view.configured = fields.boolean(reply.find("configured"), label("configured"));
  if (fields.failed()) return fail(*fields.error());
  if (!view.configured) {
    // A service that is not configured has only its optional status read; any other member is left
    // out of the view.
    view.status = fields.optional_text(reply.find("status"), label("status"));
    if (auto st = fields.status(); !st) return fail(st.error());
    return view;
  }
  // A configured service must carry a status.
  view.status = fields.text(reply.find("status"), label("status"));
  view.public_url = fields.optional_text(reply.find("public_url"), label("public_url"));
  view.command = fields.optional_text(reply.find("command"), label("command"));
  view.cwd = fields.optional_text(reply.find("cwd"), label("cwd"));
  view.port = fields.optional_integer(reply.find("port"), label("port"));
  view.exec_id = fields.optional_text(reply.find("exec_id"), label("exec_id"));
  view.pid = fields.optional_integer(reply.find("pid"), label("pid"));
  // raw copies these as they are, so an exit_code of 0 or a readiness object stays; only an absent
  // or null member leaves them null.
  view.started_at = raw(reply, "started_at");
  view.ended_at = raw(reply, "ended_at");
  view.exit_code = raw(reply, "exit_code");
  view.signal = fields.optional_text(reply.find("signal"), label("signal"));
  view.restart_policy = fields.optional_text(reply.find("restart_policy"), label("restart_policy"));
  view.readiness = raw(reply, "readiness");
  view.logs = raw(reply, "logs");
  if (auto st = fields.status(); !st) return fail(st.error());
  return view;
}

json::Value service_view_json(const ServiceView& view) {
  // Members are set in this fixed order, which is the order JSON output shows.
  json::Value record = json::Value::record({{"configured", view.configured}});
  auto text = [&record](std::string_view key, const std::string& value) {
    if (!value.empty()) record.set(key, value);
  };
  auto whole = [&record](std::string_view key, std::int64_t value) {
    // Unlike the human lines, JSON output drops a port of 0.
    if (value != 0) record.set(key, value);
  };
  auto passed = [&record](std::string_view key, const json::Value& value) {
    // Passed-through values are kept unless null, so an exit code of 0 survives.
    if (!value.is_null()) record.set(key, value);
  };
  text("status", view.status);
  text("public_url", view.public_url);
  text("command", view.command);
  text("cwd", view.cwd);
  whole("port", view.port);
  text("exec_id", view.exec_id);
  whole("pid", view.pid);
  passed("started_at", view.started_at);
  passed("ended_at", view.ended_at);
  passed("exit_code", view.exit_code);
  text("signal", view.signal);
  text("restart_policy", view.restart_policy);
  passed("readiness", view.readiness);
  passed("logs", view.logs);
  return record;
}

Result<std::vector<std::string>> service_lines(const json::Value& reply) {
  auto view = decode_service(reply);
  if (!view) return fail(view.error());
  if (!view->configured) return std::vector<std::string>{"Service: not configured"};
  std::vector<std::string> lines = {"Service: " + view->status};
  // The reply's member decides, so a port of 0 is still shown.
  if (const json::Value* port = reply.find("port"); port != nullptr && !port->is_null()) {
    // The line prints view->port whenever the member is present, so "port":0 gives "Port: 0".
    lines.push_back("Port: " + std::to_string(view->port));
  }
  if (!view->command.empty()) lines.push_back("Command: " + view->command);
  if (!view->cwd.empty()) lines.push_back("Working directory: " + view->cwd);
  return lines;
}

// The reply is decoded again here, so JSON output reflects the view, while human mode prints the
// given lines, which for restart, stop and clear are not read from the reply.
Status service_result(const output::Writer& out, const json::Value& reply, const std::vector<std::string>& lines) {
  auto view = decode_service(reply);
  if (!view) return fail(view.error());
  if (!out.json()) return out.fields(json::Value(), lines);
  return out.json_value(json::Value::record({{"success", true}, {"service", service_view_json(*view)}}));
}

std::unique_ptr<cli::Command> service_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kService);
  cmd->add(service_run(deps));
  cmd->add(service_read(deps, "show", "Show service configuration"));
  cmd->add(service_read(deps, "status", "Show service status"));
  cmd->add(service_logs(deps));
  cmd->add(service_mutation(deps, {"restart", "Restart the service", "Restarted"}));
  cmd->add(service_mutation(deps, {"stop", "Stop the service", "Stopped"}));
  cmd->add(service_mutation(deps, {"clear", "Remove service configuration", "Cleared"}));
  return cmd;
}

}  // namespace vorn::command
