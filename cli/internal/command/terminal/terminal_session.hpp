// A computer's interactive remote terminal, from the first ticket to the
// restored console: raw mode, the resize watch and the reconnect loop that
// strings connections together until the terminal exits, ends, is taken over,
// detaches or fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "internal/command/terminal/terminal_connection.hpp"
#include "internal/command/terminal/terminal_ticket.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::command {

struct TerminalOptions {
  // The computer's slug or id: shown in the progress and notice lines, used in paths.
  std::string computer;
  // Non-empty to resume an existing session.
  std::string session_id;
  // The remote command line of a new session; empty for the login shell.
  std::string command;
  // The progress label; empty for "Opening " and the computer.
  std::string progress;
  // When set, remote output goes here instead of standard output.
  io::Writer* remote_output = nullptr;
};

// Every wait of a session and the dialler; tests shorten or replace them.
struct TerminalSessionSeams {
  TerminalTimers connection;
  TerminalTicketTiming ticket;
  std::chrono::milliseconds first_backoff{250};
  std::chrono::milliseconds reconnect_window{300'000};
  std::chrono::milliseconds resize_poll{250};
  // Sees every reconnect delay and returns the time actually waited.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> shorten;
  // Empty: the WebSocket client with proxies from the environment.
  TerminalDialer dial;
  // The console size; empty: read from standard output's descriptor.
  std::function<TerminalSize()> console_size;
};

// The 56 bytes that turn off mouse reporting and bracketed paste, show the
// cursor, leave the alternate screen and end the line.
inline constexpr std::string_view kTerminalRestore =
    "\033[?1000l\033[?1002l\033[?1003l\033[?1006l\033[?2004l\033[?25h\033[?1047l\r\n";

// Runs the session on the process's console (standard input and output must be
// descriptors; whether they are consoles is the caller's check). The value is
// the exit status the command ends with; an error is reported instead of it.
Result<int> run_terminal_session(const Context& ctx, const api::Client& client, const Dependencies& deps,
                                 TerminalOptions options, const TerminalSessionSeams& seams = {});

// Polls the console size every `every` and puts one resize on the queue for
// each change (a size with a dimension below 1 is skipped). The returned stop
// function ends the watcher and waits for it.
std::function<void()> watch_resize(std::function<TerminalSize()> size, TerminalInput& queue,
                                   std::chrono::milliseconds every = std::chrono::milliseconds(250));

}  // namespace vorn::command
