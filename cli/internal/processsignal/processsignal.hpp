// The signal state of one run: whether a command's clean-up after a signal went
// unconfirmed, and which signal cancelled the root context.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/sys/signals.hpp"

namespace vorn::processsignal {

class State {
 public:
  bool cleanup_failed() const { return cleanup_failed_.load(); }
  void mark_cleanup_failed() { cleanup_failed_.store(true); }

 private:
  std::atomic<bool> cleanup_failed_{false};
};

// The cancel cause of the root context when a signal ended the run.
struct Cause {
  int signal = 0;
};

// "interrupt", "terminated", "hangup", or "signal N".
std::string signal_name(int signal);
// An error carrying Cause, with the text "received <name>".
Error cause_error(int signal);

Context with_state(const Context& ctx, std::shared_ptr<State> state);
// Sets the flag of the State the context carries; nothing without one.
void mark_cleanup_failed(const Context& ctx);
// The signal of the context's cancel cause when that cause is a Cause.
std::optional<int> from_context(const Context& ctx);

// For a clean-up that must not be cut short, such as deleting a temporary
// computer on the way out of a cancelled command: while the hold lives, the
// entry's watcher takes the first signal as always (it cancels the root context
// and sets the status), and every later one is swallowed instead of acting as
// its default and killing the process mid-request. Take it before the thing to
// clean up can be left behind, not once the first signal has come, so a second
// one in between finds it too. Outside a hold nothing changes.
[[nodiscard]] sys::SignalHold hold_for_cleanup();

}  // namespace vorn::processsignal
