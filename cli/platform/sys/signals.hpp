// Operating-system signal notification without async-signal hazards.
//
// A SignalTrap catches a set of signals while it is open: the handler only writes
// the signal number to the trap's pipe, and a thread of the caller's reads it
// with wait(), which can also be woken by a Context. Several traps may be open at
// once (the entry's and, later, one around a shell command); each signal goes to
// every open trap that holds it. When no open trap holds a signal any more, its
// default action is restored, so a second Ctrl-C after stop() acts as usual.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace vorn::sys {

class SignalTrap {
 public:
  static Result<std::unique_ptr<SignalTrap>> open(const std::vector<int>& signals);
  ~SignalTrap();
  SignalTrap(const SignalTrap&) = delete;
  SignalTrap& operator=(const SignalTrap&) = delete;

  // Blocks until a trapped signal arrives (its number) or the context ends (none).
  std::optional<int> wait(const Context& ctx);
  // Stops catching; signals no other trap holds get their default action back.
  void stop();

 private:
  SignalTrap() = default;
  int slot_ = -1;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// A closed pipe or socket becomes a write error instead of killing the process.
void ignore_sigpipe();

}  // namespace vorn::sys
