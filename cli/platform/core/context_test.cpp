/*
 * Tests for Context. Cancellation passes from a context to those derived from it, never upward,
 * and the first cancellation keeps its cause. A deadline ends a context with DeadlineExceeded, and
 * a child keeps the earlier of its own and its parent's deadline. Values are looked up through the
 * chain, and without_cancel keeps those values but drops the parent's end. The tests also cover
 * on_done subscriptions, the pollable done descriptor and deadline timers handed to a
 * DeadlineTimers object.
 */
#include "platform/core/context.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace vorn {
namespace {

using namespace std::chrono_literals;

struct Tag {
  int n;
};

TEST(Context, CancelReachesDescendantsButNotAncestors) {
  Context root = Context::background().with_cancel();
  Context child = root.with_cancel();
  Context grandchild = child.with_timeout(1h);

  child.cancel(Error("stop"));
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_TRUE(grandchild.err()->is<Canceled>());
  // err() gives only the kind, Canceled; cause() carries the text given to the child's cancel, and
  // the grandchild sees it too.
  EXPECT_EQ(grandchild.cause()->text(), "stop");

  // The first cancellation wins.
  child.cancel(Error("again"));
  EXPECT_EQ(child.cause()->text(), "stop");
}

// Background ignores cancel, so waiting on it only runs out its time, and wait_for then returns
// false.
TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.wait_for(1ms));
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  Context ctx = Context::background().with_timeout(20ms);
  // The 10s is only an upper bound; wait_for returns true as soon as the 20ms deadline ends the
  // context.
  EXPECT_TRUE(ctx.wait_for(10s));
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(ctx.err()->is<DeadlineExceeded>());
  EXPECT_TRUE(is_context_error(*ctx.err()));
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
}

// The parent ends at now+1h and the child asks for now+2h, so deadline() reports the parent's
// time.
TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto soon = Context::Clock::now() + 1h;
  Context parent = Context::background().with_deadline(soon);
  Context child = parent.with_deadline(soon + 1h);
  EXPECT_EQ(child.deadline(), soon);
  // A deadline already past makes the context done as it is made, with no waiting.
  Context past = parent.with_deadline(Context::Clock::now() - 1s);
  EXPECT_TRUE(past.done());
  EXPECT_TRUE(past.err()->is<DeadlineExceeded>());
}

TEST(Context, ValuesAreFoundThroughTheChain) {
  // The value is found by its type alone, through the cancel and timeout layers added on top.
  Context ctx = Context::background().with_value(std::make_shared<Tag>(Tag{5}));
  Context child = ctx.with_cancel().with_timeout(1h);
  ASSERT_NE(child.value<Tag>(), nullptr);
  EXPECT_EQ(child.value<Tag>()->n, 5);
  EXPECT_EQ(Context::background().value<Tag>(), nullptr);
}

// The parent has both a value and a 1h deadline; detached keeps the value but neither the deadline
// nor the parent's cancel.
TEST(Context, WithoutCancelKeepsValuesButNotTheEnd) {
  Context parent = Context::background().with_value(std::make_shared<int>(7)).with_timeout(1h);
  Context detached = parent.without_cancel();
  Context child = detached.with_cancel();
  parent.cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_FALSE(detached.done());
  EXPECT_FALSE(child.done());
  EXPECT_FALSE(detached.deadline().has_value());
  ASSERT_NE(child.value<int>(), nullptr);
  EXPECT_EQ(*child.value<int>(), 7);
  // Canceling a context made from detached ends only that context, never detached itself.
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(detached.done());
}

TEST(Context, OnDoneRunsOnceAndUnregistersOnReset) {
  Context ctx = Context::background().with_cancel();
  int fired = 0, dropped = 0;
  // on_done returns a subscription; the inner one is dropped at the end of its scope, which
  // unregisters it, so dropped stays 0.
  auto keep = ctx.on_done([&] { ++fired; });
  {
    auto gone = ctx.on_done([&] { ++dropped; });
  }
  ctx.cancel();
  // A second cancel does not run the callbacks again.
  ctx.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = ctx.on_done([&] { ++late; });
  EXPECT_EQ(late, 1);  // already done: runs at once
}

TEST(Context, CancelFromAnotherThreadWakesPollOnDoneFd) {
  Context ctx = Context::background().with_cancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  // The 10s poll timeout only bounds a hang; the other thread's cancel after 10ms makes the
  // descriptor readable.
  pollfd p{ctx.done_fd(), POLLIN, 0};
  int n = ::poll(&p, 1, 10000);
  t.join();
  EXPECT_EQ(n, 1);
  // A context that has ended already gives a readable descriptor at once.
  Context ended = Context::background().with_cancel();
  ended.cancel();
  pollfd q{ended.done_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 0), 1);
}

TEST(Context, SubscriptionResetWaitsForARunningCallback) {
  // Fifty rounds vary how cancel on the other thread interleaves with reset, and the 100us sleep
  // widens the window where the callback is mid-run.
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context::background().with_cancel();
    auto value = std::make_unique<std::atomic<int>>(0);
    auto sub = ctx.on_done([p = value.get()] {
      std::this_thread::sleep_for(100us);
      p->store(1);
    });
    std::thread t([&] { ctx.cancel(); });
    sub.reset();
    // After reset the callback is either unregistered or has finished: never running.
    int seen = value->load();
    t.join();
    EXPECT_EQ(seen, value->load());
  }
}

// Deadlines kept by a caller's own loop, fired by hand.
class HandTimers final : public DeadlineTimers {
 public:
  // Ids count up from 1, so the first timer added is id 1 and the second is id 2.
  std::uint64_t add(Context::Clock::time_point, std::function<void()> fire) override {
    std::lock_guard lock(mu);
    pending.emplace(++next, std::move(fire));
    return next;
  }
  // Ids are recorded in removed so a test can see which timers were taken back.
  void remove(std::uint64_t id) override {
    std::lock_guard lock(mu);
    pending.erase(id);
    removed.insert(id);
  }
  // Hands the fire function to the test to run by hand; at() throws for an id that is not pending.
  std::function<void()> take(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto fire = std::move(pending.at(id));
    pending.erase(id);
    return fire;
  }

  std::mutex mu;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> pending;
  std::set<std::uint64_t> removed;
};

// Only contexts made while hand is installed use it; before and after keep their own timing.
TEST(Context, DeadlinesWaitWhereTheyWereSet) {
  Context before = Context::background().with_timeout(1h);
  HandTimers hand;
  set_deadline_timers(&hand);
  Context soon = Context::background().with_timeout(1h);
  std::optional<Context> dropped = Context::background().with_timeout(2h);
  Context past = Context::background().with_timeout(-1s);
  set_deadline_timers(nullptr);
  Context after = Context::background().with_timeout(20ms);

  // An ended deadline needs no timer; the others are the hand's, in order.
  EXPECT_TRUE(past.done());
  // soon got id 1 and dropped got id 2, while past, already ended, asked for no timer.
  ASSERT_EQ(hand.pending.size(), 2u);
  // A context that goes away takes its timer with it.
  dropped.reset();
  EXPECT_EQ(hand.removed, std::set<std::uint64_t>{2});
  EXPECT_FALSE(soon.done());
  // Running timer 1's function by hand is what ends soon, long before its hour.
  hand.take(1)();
  ASSERT_TRUE(soon.done());
  EXPECT_TRUE(soon.err()->is<DeadlineExceeded>());
  // The ones set before and after still end on the own thread's time.
  EXPECT_TRUE(after.wait_for(10s));
  EXPECT_TRUE(after.err()->is<DeadlineExceeded>());
  EXPECT_FALSE(before.done());
}

}  // namespace
}  // namespace vorn
