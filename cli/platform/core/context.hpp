// Cancellation tree.
//
// Every request, stream and wait in vorn takes a Context and ends promptly when it
// is cancelled: by a trapped signal, a route deadline, or the shell's interrupt.
// A Context is a cheap shared handle. Children inherit their parent's values,
// deadline and cancellation; cancelling a child never touches the parent.
//
// Ways to observe cancellation, so nothing has to poll:
//   * done() / err() / cause()           — a check at a convenient point;
//   * wait_for() / wait_until() / wait() — block until done (or a time passes);
//   * on_done(fn)                        — run fn once when it ends, to close a socket,
//                                          cancel a timer or wake a blocked read;
//   * done_fd()                          — a descriptor that turns readable when it ends,
//                                          for poll() beside the descriptor being read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>

#include "platform/core/error.hpp"

namespace vorn {

// Details carried by the errors err() returns, found with Error::find / Error::is.
struct Canceled {};          // "context canceled"
struct DeadlineExceeded {};  // "context deadline exceeded"

Error canceled_error();
Error deadline_exceeded_error();

// True when the error is, or wraps, a context cancellation or a passed deadline.
bool is_context_error(const Error& err);

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A handle that unregisters an on_done callback when destroyed. Destruction waits
  // for the callback when it is running on another thread, so whatever the callback
  // uses may be freed right after.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void reset();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // The root of every tree: never cancelled, no deadline, no values.
  static Context background();

  Context with_cancel() const;
  // A child that keeps this context's values but neither its cancellation nor its
  // deadline: the parent of work that must outlive the end it observes itself.
  Context without_cancel() const;
  Context with_deadline(Clock::time_point deadline) const;
  Context with_timeout(Clock::duration timeout) const;

  // A child carrying one value, found by its type through the whole chain.
  template <class T>
  Context with_value(std::shared_ptr<T> value) const {
    return with_value_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> value() const {
    return std::static_pointer_cast<T>(value_erased(std::type_index(typeid(T))));
  }

  // Cancels this context and its descendants. The first call wins; later calls and
  // calls on the background context do nothing. With a cause, cause() reports it.
  void cancel() const;
  void cancel(Error cause) const;

  bool done() const;
  // The reason it ended: canceled_error() or deadline_exceeded_error(); none while live.
  std::optional<Error> err() const;
  // The cause given to cancel(), else err().
  std::optional<Error> cause() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context ends or the time passes; true when it ended.
  bool wait_for(Clock::duration d) const;
  bool wait_until(Clock::time_point t) const;
  void wait() const;

  // Runs fn once when the context ends, on the thread that ends it; at once, on this
  // thread, when it has ended already. fn must not block: it only posts or signals,
  // and never takes a lock that a thread destroying the Subscription may hold.
  [[nodiscard]] Subscription on_done(std::function<void()> fn) const;

  // A descriptor that becomes readable when the context ends (created on first use,
  // owned by the context; never read or close it).
  int done_fd() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context with_value_erased(std::type_index key, std::shared_ptr<void> value) const;
  std::shared_ptr<void> value_erased(std::type_index key) const;

  std::shared_ptr<State> state_;
};

// Where the deadlines of contexts wait to fire. Left alone, on a thread of
// their own, started by the first deadline; a layer that keeps an event loop
// running anyway may take them over, so a process that runs that loop has no
// second thread only to wait out a time. Whatever takes them runs each `fire`
// once its time has come (late rather than early), never for an id removed
// before, and must not block in it.
class DeadlineTimers {
 public:
  virtual ~DeadlineTimers() = default;
  virtual std::uint64_t add(Context::Clock::time_point when, std::function<void()> fire) = 0;
  // May come from any thread, the firing one included, before or after the fire.
  virtual void remove(std::uint64_t id) = 0;
};

// Deadlines set from now on wait in `timers` (which must outlive every context
// that uses it), or on the thread of their own again for nullptr; those set
// before stay where they are.
void set_deadline_timers(DeadlineTimers* timers);

}  // namespace vorn
