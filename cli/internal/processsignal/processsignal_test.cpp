/*
 * Tests that a signal's Cause set on a root context can be read back from a descendant, that a
 * plain cancel yields no signal, and that mark_cleanup_failed changes only a State the context
 * carries.
 */
#include "internal/processsignal/processsignal.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace vorn::processsignal {
namespace {

TEST(ProcessSignal, CauseTellsTheSignalThroughDescendants) {
  Context root = Context::background().with_cancel();
  // The child has its own hour-long timeout, yet it still reports the root's cancel cause.
  Context child = root.with_timeout(std::chrono::hours(1));
  root.cancel(cause_error(SIGTERM));
  EXPECT_EQ(from_context(child), SIGTERM);
  EXPECT_EQ(root.cause()->text(), "received terminated");
  EXPECT_EQ(cause_error(SIGINT).text(), "received interrupt");

  Context plain = Context::background().with_cancel();
  plain.cancel();
  EXPECT_EQ(from_context(plain), std::nullopt);
}

TEST(ProcessSignal, MarkCleanupFailedNeedsAState) {
  auto state = std::make_shared<State>();
  Context ctx = with_state(Context::background(), state).with_cancel();
  mark_cleanup_failed(Context::background());  // no state: nothing happens
  EXPECT_FALSE(state->cleanup_failed());
  mark_cleanup_failed(ctx);
  EXPECT_TRUE(state->cleanup_failed());
}

}  // namespace
}  // namespace vorn::processsignal
