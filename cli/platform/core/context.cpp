/*
 * Implements the cancellation tree. Each Context shares a State that holds its parent link, an
 * optional value and deadline, and its end-of-life data, guarded by mu. finish() records the first
 * error, wakes waiters and the eventfd, and runs the registered callbacks outside the lock. A
 * child subscribes to its parent's end through on_done, so an end reaches every level below.
 * Deadlines wait in a DeadlineTimers, by default one detached thread with a time-ordered map. A
 * Subscription either removes its callback or waits for one that is already running.
 */
#include "platform/core/context.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn {

Error canceled_error() { return Error::with(Canceled{}, "context canceled"); }
Error deadline_exceeded_error() { return Error::with(DeadlineExceeded{}, "context deadline exceeded"); }

bool is_context_error(const Error& err) { return err.is<Canceled>() || err.is<DeadlineExceeded>(); }

struct Context::State {
  std::shared_ptr<State> parent;
  bool cancellable = true;
  std::optional<std::type_index> key;
  std::shared_ptr<void> value;
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  bool is_done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // firing and firing_thread let Subscription::reset wait for callbacks that finish() has already
  // taken, without deadlocking when reset runs inside one of them.
  bool firing = false;
  std::thread::id firing_thread;
  int efd = -1;
  std::uint64_t timer_id = 0;
  DeadlineTimers* timers = nullptr;  // where timer_id waits
  Subscription parent_sub;

  ~State();

  void finish(Error e, std::optional<Error> c) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      // Only the first finish counts; later cancels and deadlines stop here.
      if (is_done) return;
      is_done = true;
      err = std::move(e);
      // Without a given cause, cause() reports the same error as err(): after a plain cancel()
      // both read "context canceled".
      cause = c ? std::move(c) : err;
      // Callbacks are moved out under the lock and run after it is released, so a callback may
      // call done() or cancel() on this context without deadlocking on mu.
      run.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
      if (efd >= 0) {
        std::uint64_t one = 1;
        // Writing 1 to the eventfd makes done_fd() readable for poll.
        [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
      }
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    cv.notify_all();
  }
};

namespace {

// One thread, started on first use, ends contexts whose deadline passes.
class Timers final : public DeadlineTimers {
 public:
  // Never destroyed: contexts may outlive static destruction order, and the thread
  // only sleeps on its condition when there is nothing to do.
  static Timers& instance() {
    static Timers* timers = new Timers;
    return *timers;
  }

  std::uint64_t add(Context::Clock::time_point when, std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    // The id is part of the key, so two timers due at the same instant stay distinct and fire in
    // the order they were added.
    std::uint64_t id = ++next_;
    queue_.emplace(Key{when, id}, std::move(fire));
    // Wakes the loop, so a new earliest deadline cuts short the wait in progress.
    cv_.notify_all();
    return id;
  }

  void remove(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    // The map is ordered by time, not by id, so this is a linear scan; an id that already fired or
    // was removed is not found, and nothing happens.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        queue_.erase(it);
        return;
      }
    }
  }

 private:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be removed while this thread waits.
      const auto when = first->first.first;
      if (Context::Clock::now() < when) {
        // Early or spurious wake-ups, and entries added or removed meanwhile, all go back through
        // the checks above.
        cv_.wait_until(lock, when);
        continue;
      }
      auto fire = std::move(first->second);
      queue_.erase(first);
      // fire runs without mu_, so it may call add or remove itself.
      lock.unlock();
      fire();
      // The callback and everything it captured are destroyed before mu_ is taken again, so a
      // destructor that reaches remove() does not block on mu_.
      fire = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_;
  std::uint64_t next_ = 0;
  bool started_ = false;
};

std::atomic<DeadlineTimers*> chosen_timers{nullptr};

DeadlineTimers& deadline_timers() {
  DeadlineTimers* chosen = chosen_timers.load(std::memory_order_acquire);
  // Until set_deadline_timers chooses one, the built-in thread is used.
  return chosen != nullptr ? *chosen : Timers::instance();
}

}  // namespace

void set_deadline_timers(DeadlineTimers* timers) { chosen_timers.store(timers, std::memory_order_release); }

Context::State::~State() {
  // A context freed before its deadline takes its entry out of the queue it was added to, even if
  // another DeadlineTimers has been chosen since.
  if (timer_id != 0) timers->remove(timer_id);
  if (efd >= 0) ::close(efd);
}

struct Context::Subscription::Impl {
  std::weak_ptr<State> state;
  std::uint64_t id = 0;
};

Context::Subscription::Subscription(Subscription&&) noexcept = default;
Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  // A State that is already freed has no callback left to remove.
  auto state = impl->state.lock();
  if (!state) return;
  std::unique_lock lock(state->mu);
  for (auto it = state->callbacks.begin(); it != state->callbacks.end(); ++it) {
    if (it->first == impl->id) {
      state->callbacks.erase(it);
      return;
    }
  }
  // Already taken for running: wait until it has run, unless this is that thread.
  state->cv.wait(lock, [&] { return !state->firing || state->firing_thread == std::this_thread::get_id(); });
}

Context Context::background() {
  // One shared root that cannot be cancelled, so on_done on it never registers anything.
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

Context Context::with_cancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  // A child starts with its parent's deadline, so deadline() reports the nearest end anywhere up
  // the chain.
  child->deadline = state_->deadline;
  // A parent that cannot be cancelled (background or without_cancel) never ends, so no
  // subscription is made.
  if (state_->cancellable) {
    std::weak_ptr<State> weak = child;
    std::weak_ptr<State> weak_parent = state_;
    // The callback holds both states weakly, so the parent's list keeps neither one alive; the
    // child's parent_sub removes the callback when the child is freed.
    child->parent_sub = Context(state_).on_done([weak, weak_parent] {
      auto c = weak.lock();
      auto p = weak_parent.lock();
      if (!c || !p) return;
      std::optional<Error> e, cause;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
        cause = p->cause;
      }
      // The child ends with its parent's own error and cause, so a deadline passed higher up also
      // reads DeadlineExceeded below.
      c->finish(e.value_or(canceled_error()), cause);
    });
  }
  return Context(child);
}

Context Context::without_cancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  // Neither the deadline nor a subscription is taken over, so this child can only be ended by its
  // own values' lookup never; it stays live.
  child->cancellable = false;
  return Context(child);
}

Context Context::with_deadline(Clock::time_point when) const {
  // An inherited deadline at or before the requested one would always end the child first, so a
  // plain cancellable child is enough. For example, with a parent due in 1 s and 5 s asked for,
  // the child keeps 1 s.
  if (state_->deadline && *state_->deadline <= when) return with_cancel();
  Context child = with_cancel();
  child.state_->deadline = when;
  // A deadline that has already passed ends the child at once, without a timer.
  if (Clock::now() >= when) {
    child.state_->finish(deadline_exceeded_error(), std::nullopt);
  } else if (!child.done()) {
    std::weak_ptr<State> weak = child.state_;
    child.state_->timers = &deadline_timers();
    child.state_->timer_id = child.state_->timers->add(when, [weak] {
      if (auto state = weak.lock()) state->finish(deadline_exceeded_error(), std::nullopt);
    });
  }
  return child;
}

Context Context::with_timeout(Clock::duration timeout) const { return with_deadline(Clock::now() + timeout); }

Context Context::with_value_erased(std::type_index key, std::shared_ptr<void> value) const {
  Context child = with_cancel();
  child.state_->key = key;
  child.state_->value = std::move(value);
  return child;
}

std::shared_ptr<void> Context::value_erased(std::type_index key) const {
  // The lookup walks toward the root, so the nearest value of a type hides any set further up.
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key && *s->key == key) return s->value;
  }
  return nullptr;
}

void Context::cancel() const {
  // Cancelling background or a without_cancel child does nothing.
  if (state_->cancellable) state_->finish(canceled_error(), std::nullopt);
}

void Context::cancel(Error cause) const {
  if (state_->cancellable) state_->finish(canceled_error(), std::move(cause));
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->is_done;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

bool Context::wait_until(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->is_done; });
}

bool Context::wait_for(Clock::duration d) const { return wait_until(Clock::now() + d); }

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->is_done; });
}

Context::Subscription Context::on_done(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->is_done) {
      // A context that never ends gets an empty Subscription, and fn is dropped without running.
      if (!state_->cancellable) return sub;  // never fires
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      sub.impl_ = std::make_unique<Subscription::Impl>();
      sub.impl_->state = state_;
      sub.impl_->id = id;
      return sub;
    }
  }
  // Already ended: fn runs now, on this thread and outside the lock, and the returned Subscription
  // is empty.
  fn();
  return sub;
}

int Context::done_fd() const {
  std::lock_guard lock(state_->mu);
  if (state_->efd < 0) {
    // Created on first use; starting the count at 1 when the context has already ended makes it
    // readable at once.
    state_->efd = ::eventfd(state_->is_done ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->efd;
}

}  // namespace vorn
