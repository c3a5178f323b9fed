// Operating-system signal notification without async-signal hazards.
//
// A SignalTrap catches a set of signals while it is open: the handler only writes
// the signal number to the trap's pipe, and a thread of the caller's reads it
// with wait(), which can also be woken by a Context. Several traps may be open at
// once (the entry's and, later, one around a shell command); each signal goes to
// every open trap that holds it. When no open trap holds a signal any more, its
// default action is restored, so a second Ctrl-C after stop() acts as usual.
//
// Except while a SignalHold exists. Whoever has put the console into a mode the
// user must get back (raw input, no echo) takes a hold for as long as that mode
// is in force: a trap stopped meanwhile leaves its handler installed with
// nothing listening, so a second termination signal is absorbed instead of
// killing the process with the console still raw. The default actions held
// back this way, and those that traps gave back before the first hold was
// taken, return when the last hold is released (unless a trap opened since
// holds the signal again); a signal absorbed meanwhile is not delivered again.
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
  // The signal that has arrived and not been taken yet, without waiting.
  std::optional<int> take();
  // Readable while a signal waits to be taken; never read or close it.
  int fd() const { return read_fd_; }
  // Stops catching; signals no other trap holds get their default action back,
  // at once or, while a SignalHold exists, when the last one is released.
  void stop();

 private:
  SignalTrap() = default;
  int slot_ = -1;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Keeps the default actions of stopped traps' signals away while it lives (see
// above). Move-only; an empty one (default-constructed or moved from) holds
// nothing.
class SignalHold {
 public:
  SignalHold() = default;
  SignalHold(SignalHold&& other) noexcept;
  SignalHold& operator=(SignalHold&& other) noexcept;
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  ~SignalHold();

  // Gives the hold up now; later calls and the destructor then do nothing.
  void release();

 private:
  friend SignalHold hold_default_actions();
  bool held_ = false;
};

// Takes one hold; holds nest, and the last one released lets the defaults back.
[[nodiscard]] SignalHold hold_default_actions();

// A closed pipe or socket becomes a write error instead of killing the process.
void ignore_sigpipe();

}  // namespace vorn::sys
