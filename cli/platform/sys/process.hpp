// Child processes: started from an argument vector (never through a shell) with
// an explicit environment, waited for by a thread of their own, and killed.
//
// A child starts clean whatever vorn has done to itself: every signal back at its
// default action (vorn ignores SIGPIPE), an empty signal mask (vorn's I/O thread
// blocks every signal, and a child started from it would inherit that), and no
// descriptor above 2 (vorn's sockets, pipes and locks are none of its business).
//
// The waiter thread is the only place the child is reaped. It first learns of
// the end without reaping, and only then lets kill() stop signalling, so a kill
// can never reach a later process that got the same pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace vorn::sys {

// One of the child's standard streams.
struct Stdio {
  enum class Kind { inherit, null, pipe };
  Kind kind = Kind::inherit;
  int fd = -1;  // for inherit: the descriptor the child gets (0, 1 or 2 by default)

  static Stdio inherit(int fd) { return {Kind::inherit, fd}; }
  static Stdio null() { return {Kind::null, -1}; }
  // A new pipe; the parent's end is returned by Child::pipe_fd.
  static Stdio pipe() { return {Kind::pipe, -1}; }
};

struct SpawnOptions {
  std::string program;             // a path; see look_path
  std::vector<std::string> args;   // argv[0] first
  std::vector<std::string> env;    // the child's whole environment, "NAME=value"
  Stdio in = Stdio::inherit(0);
  Stdio out = Stdio::inherit(1);
  Stdio err = Stdio::inherit(2);
  // In a process group of its own, out of reach of the keys of vorn's terminal.
  bool new_process_group = false;
  // In a session of its own, with no controlling terminal: neither the keys of
  // vorn's terminal nor the hang-up of its closed window reach it.
  bool new_session = false;
};

// How a child ended: an exit status, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // -1 when killed by a signal
  int signal = 0;  // 0 when it exited
};

class Child {
 public:
  // Starts the child; a failure to start (no such file, not executable) is an
  // error: "fork/exec <program>: <reason>".
  static Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options);

  // A child still running is neither killed nor waited for here: its waiter
  // goes on alone and reaps it whenever it ends.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;

  // The parent's end of a Stdio::pipe stream (0, 1 or 2), owned by the Child and
  // closed with it; -1 when that stream is no pipe.
  int pipe_fd(int stream) const;
  // Closes that pipe end now (the child's standard input then ends).
  void close_pipe(int stream);

  // Blocks until the child has ended (its status) or the context ends (none).
  std::optional<ExitStatus> wait(const Context& ctx);
  // Blocks until the child has ended or the time has passed (none).
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);

  // Sends the signal unless the child has already ended; never reaches another
  // process that reuses the pid.
  void kill(int signo);

  struct State;

 private:
  explicit Child(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The executable of that name on the search path of the real process
// environment (PATH; "/usr/bin:/bin" when unset), or none. Empty and relative
// entries are skipped, so a program is never picked up from the current
// directory; a name holding "/" is taken as it is when it is executable.
std::optional<std::string> look_path(std::string_view name);

}  // namespace vorn::sys
