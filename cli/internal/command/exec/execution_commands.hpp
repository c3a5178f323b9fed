// run and exec: one command line inside a computer, buffered in a single reply
// (run, bounded by the route's 180-second time-out) or streamed as it runs (exec).
// Both end with the remote process's exit status.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

inline constexpr cli::Summary kRun{.use = "run [computer] [command]", .short_help = "Run a buffered command"};
std::unique_ptr<cli::Command> run_command(const Dependencies& deps);
inline constexpr cli::Summary kExec{.use = "exec [computer] -- <command...>", .short_help = "Stream a command"};
std::unique_ptr<cli::Command> exec_command(const Dependencies& deps);

// The --env entries as a JSON map from name to value: split at the first "=",
// a later name replacing an earlier one. An entry without "=" or starting with
// it fails with "invalid environment value: <entry>" (invalid_arguments, 2).
Result<json::Value> parse_environment(const std::vector<std::string>& entries);

// The request body from the command's execution flags: command and cwd always,
// uid and gid exactly when given on the command line, shell when not empty, env
// when --env appeared.
Result<json::Value> execution_body(const cli::Command& cmd, std::string_view command_line);

// The not-running rewrite, then the route time-out explained: a buffered run
// cannot outlast it, but the remote process may.
vorn::Error clearer_buffered_execution_error(const vorn::Error& err, std::string_view computer);

}  // namespace vorn::command
