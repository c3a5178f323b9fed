#include "internal/processsignal/processsignal.hpp"

#include <csignal>

namespace vorn::processsignal {

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal " + std::to_string(signal);
  }
}

Error cause_error(int signal) { return Error::with(Cause{signal}, "received " + signal_name(signal)); }

Context with_state(const Context& ctx, std::shared_ptr<State> state) { return ctx.with_value(std::move(state)); }

void mark_cleanup_failed(const Context& ctx) {
  if (auto state = ctx.value<State>()) state->mark_cleanup_failed();
}

std::optional<int> from_context(const Context& ctx) {
  auto cause = ctx.cause();
  if (!cause) return std::nullopt;
  if (const Cause* c = cause->find<Cause>()) return c->signal;
  return std::nullopt;
}

// The watcher stops its trap after the first signal; under a hold that stop
// leaves the handler in place with nothing listening, which is the swallowing.
sys::SignalHold hold_for_cleanup() { return sys::hold_default_actions(); }

}  // namespace vorn::processsignal
