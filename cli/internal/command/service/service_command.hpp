// A computer's one durable service: a command line the service keeps running,
// restarts and publishes on a port. `service` publishes it, shows it, follows
// its log (service_logs.hpp) and restarts, stops or clears it.
//
// The record the service returns is read into ServiceView, whose JSON form is
// what every subcommand but `logs` prints: members in declared order, unknown
// ones dropped, and every field but `configured` left out when absent, null,
// empty or 0. Values passed through (times, the exit code, readiness, logs) are
// written as they came, so an exit code of 0 stays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "internal/output/output.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// "service" with run, show, status, logs, restart, stop and clear.
inline constexpr cli::Summary kService{.use = "service", .short_help = "Manage a computer's durable service"};
std::unique_ptr<cli::Command> service_command(const Dependencies& deps);

struct ServiceView {
  bool configured = false;
  std::string status;  // trimmed when configured, as sent otherwise
  std::string public_url;
  std::string command;
  std::string cwd;
  std::int64_t port = 0;
  std::string exec_id;
  std::int64_t pid = 0;
  json::Value started_at;  // null: absent
  json::Value ended_at;
  json::Value exit_code;
  std::string signal;
  std::string restart_policy;
  json::Value readiness;
  json::Value logs;
};

// The members every reply of run, show, status, restart and stop must have:
// a boolean `configured` and a non-blank `status`.
Status validate_service(const json::Value& reply);

// Reads the record under "response.service.<member>"; a service that is not
// configured has only its status read.
Result<ServiceView> decode_service(const json::Value& reply);

// The view as JSON output writes it.
json::Value service_view_json(const ServiceView& view);

// "Service: <status>", then the port, command and working directory where the
// reply has them; "Service: not configured" for a service that is not.
Result<std::vector<std::string>> service_lines(const json::Value& reply);

// The human lines, or {"success":true,"service":<view>} in JSON mode.
Status service_result(const output::Writer& out, const json::Value& reply, const std::vector<std::string>& lines);

struct ServiceInputs {
  std::int64_t port = 0;
  std::string command;
};

// Completes a port (0: not given) and a command line ("" : none): on a console
// outside JSON mode a form asks for what is missing; elsewhere a missing one is
// an invalid_arguments failure. Aborting the form is "command interrupted"
// (130); its other failures come back as command errors.
Result<ServiceInputs> service_inputs(const Context& ctx, cli::Command& cmd, bool json, ServiceInputs given,
                                     const Dependencies& deps);

}  // namespace vorn::command
