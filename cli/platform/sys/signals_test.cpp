#include "platform/sys/signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace vorn::sys {
namespace {

TEST(SignalTrap, DeliversToEveryTrapHoldingTheSignal) {
  auto a = SignalTrap::open({SIGUSR1});
  auto b = SignalTrap::open({SIGUSR1, SIGUSR2});
  ASSERT_TRUE(a.has_value() && b.has_value());
  ::raise(SIGUSR1);
  Context ctx = Context::background();
  EXPECT_EQ((*a)->wait(ctx), SIGUSR1);
  EXPECT_EQ((*b)->wait(ctx), SIGUSR1);
  ::raise(SIGUSR2);
  EXPECT_EQ((*b)->wait(ctx), SIGUSR2);
  // Stopping one trap leaves the signal caught for the other.
  (*a)->stop();
  ::raise(SIGUSR1);
  EXPECT_EQ((*b)->wait(ctx), SIGUSR1);
}

TEST(SignalTrap, WaitEndsWithTheContext) {
  auto trap = SignalTrap::open({SIGUSR2});
  ASSERT_TRUE(trap.has_value());
  Context ctx = Context::background().with_cancel();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.cancel();
  });
  EXPECT_EQ((*trap)->wait(ctx), std::nullopt);
  t.join();
}

}  // namespace
}  // namespace vorn::sys
