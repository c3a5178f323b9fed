/*
 * Tests that a raised signal reaches every open trap holding it, that wait returns none once its
 * context is cancelled, and how SignalHold delays default actions. Dispositions are process-wide,
 * so each hold case runs in a death-test child, must end killed by SIGTERM and must print the
 * expected text on stderr.
 */
#include "platform/sys/signals.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <string_view>
#include <thread>

namespace vorn::sys {
namespace {

TEST(SignalTrap, DeliversToEveryTrapHoldingTheSignal) {
  auto a = SignalTrap::open({SIGUSR1});
  auto b = SignalTrap::open({SIGUSR1, SIGUSR2});
  // raise runs the handler in this thread before returning, so both pipes already hold the byte
  // when wait is called.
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

void say(std::string_view line) { [[maybe_unused]] auto n = ::write(2, line.data(), line.size()); }

// Dispositions are process-wide, so each case runs in a child of its own and
// ends with a raise that must kill it; a raise that must be absorbed is
// followed by a line the parent looks for.
TEST(SignalHoldDeathTest, DefaultActionsComeBackOnlyWhenNothingHoldsThem) {
  // The threadsafe style re-executes the test binary for each death test instead of only forking
  // the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*run)();
    const char* absorbed;  // what the child says before it dies
  } cases[] = {
      {"without a hold, stop() gives the default back at once",
       [] {
         auto trap = SignalTrap::open({SIGTERM}).value();
         trap->stop();
         ::raise(SIGTERM);
         say("survived");
         ::_exit(0);
       },
       ""},
      {"a hold over stop() absorbs the signal until it is released",
       [] {
         auto hold = hold_default_actions();
         auto trap = SignalTrap::open({SIGTERM}).value();
         trap->stop();
         ::raise(SIGTERM);
         say("absorbed;");
         hold.release();
         ::raise(SIGTERM);
         say("survived");
         ::_exit(0);
       },
       "^absorbed;$"},
      {"a hold taken after stop() catches the signal again",
       [] {
         auto trap = SignalTrap::open({SIGTERM}).value();
         trap->stop();
         // stop() noted SIGTERM as given back, so this first hold installs the handler again.
         auto hold = hold_default_actions();
         ::raise(SIGTERM);
         say("absorbed;");
         hold.release();
         ::raise(SIGTERM);
         ::_exit(0);
       },
       "^absorbed;$"},
      {"holds nest: the last one released lets the default back",
       [] {
         auto outer = hold_default_actions();
         SignalHold inner = hold_default_actions();
         auto trap = SignalTrap::open({SIGTERM}).value();
         trap->stop();
         // The move passes the hold on; the count stays at two until moved is released, which
         // leaves one.
         SignalHold moved = std::move(outer);
         outer.release();  // moved from: holds nothing
         ::raise(SIGTERM);
         moved.release();
         ::raise(SIGTERM);
         say("absorbed;");
         inner.release();
         ::raise(SIGTERM);
         ::_exit(0);
       },
       "^absorbed;$"},
      {"a trap still open keeps its signal when the hold ends",
       [] {
         auto hold = hold_default_actions();
         auto first = SignalTrap::open({SIGTERM}).value();
         auto second = SignalTrap::open({SIGTERM}).value();
         first->stop();
         hold.release();
         ::raise(SIGTERM);
         // At the release the second trap still holds SIGTERM, so its default action is not
         // restored.
         if (second->wait(Context::background()) == SIGTERM) say("caught;");
         second->stop();
         ::raise(SIGTERM);
         ::_exit(0);
       },
       "^caught;$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // KilledBySignal checks that the last raise in each case killed the child.
    EXPECT_EXIT(c.run(), ::testing::KilledBySignal(SIGTERM), c.absorbed);
  }
}

}  // namespace
}  // namespace vorn::sys
