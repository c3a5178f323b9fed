// terminal and enter: a computer's persistent remote terminal. enter (also open
// and connect) starts a session, optionally running a command instead of the
// login shell, or resumes one; terminal starts a login shell only and groups the
// list and end subcommands for the computer's sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "internal/command/terminal/terminal_session.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// One terminal session as the list shows it.
struct TerminalInfo {
  std::string id;
  std::int64_t pid = 0;
  std::string started_at;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  std::string command;  // empty for the login shell
  std::string cwd;
  bool running = false;
  bool attached = false;
  std::string expires_at;  // when a detached session is reaped
  std::optional<std::int64_t> exit_code;
  std::string signal;
  std::string ended_at;
  std::int64_t bytes_written = 0;
  std::int64_t bytes_dropped = 0;
  std::int64_t next_id = 0;
};

// Element `index` of the reply's sessions, labelled "response.sessions[<index>]"
// and its fields "response.sessions[<index>].<service key>"; the first bad field
// is the error.
Result<TerminalInfo> decode_terminal_info(const json::Value& value, std::size_t index);

// The session in JSON output: camelCase keys in a fixed order; cwd, expiresAt,
// signal and endedAt left out when empty, exitCode when absent.
json::Value terminal_info_json(const TerminalInfo& info);

// "attached", "detached until <time>", "detached", "exited <code>[ (<signal>)]",
// "signal <signal>" or "ended".
std::string terminal_state(const TerminalInfo& info);

// What runs the interactive session once the checks passed; run_terminal_session
// outside tests.
using TerminalSessionRunner = std::function<Result<int>(const Context& ctx, const api::Client& client,
                                                        const Dependencies& deps, TerminalOptions options)>;

inline constexpr cli::Summary kTerminal{.use = "terminal [computer]", .short_help = "Open a real computer terminal"};
inline constexpr cli::Summary kEnter{.use = "enter [computer] [-- command...]",
                                     .short_help = "Open or resume a real computer terminal",
                                     .aliases = {"open", "connect"}};
std::unique_ptr<cli::Command> terminal_command(const Dependencies& deps);
std::unique_ptr<cli::Command> enter_command(const Dependencies& deps);
std::unique_ptr<cli::Command> terminal_command(const Dependencies& deps, TerminalSessionRunner session);
std::unique_ptr<cli::Command> enter_command(const Dependencies& deps, TerminalSessionRunner session);

// The entry both commands share. `session_id` is absent when --session was not
// given (terminal never gives it). Every argument check happens before any
// request: an interactive console, the computer, the session id, and a command
// only after "--" and only for a new session.
Status enter_terminal(cli::Command& cmd, const Context& ctx, const std::vector<std::string>& args,
                      const std::optional<std::string>& session_id, const Dependencies& deps,
                      const TerminalSessionRunner& session);

}  // namespace vorn::command
