#include "platform/console/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/console/testing_pty.hpp"

namespace vorn::console {
namespace {

using namespace std::chrono_literals;
using testing::Pty;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { (void)::pipe(fds); }
  ~Pipe() {
    close_write();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  void close_write() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

TEST(Console, TerminalAndWidth) {
  Pty narrow(20);
  Pty unknown(0);
  Pipe pipe;
  ASSERT_TRUE(narrow.ok() && unknown.ok());
  EXPECT_TRUE(is_terminal(narrow.terminal()));
  EXPECT_FALSE(is_terminal(pipe.fds[0]));
  EXPECT_EQ(width(narrow.terminal()), 20);
  EXPECT_EQ(width(unknown.terminal()), 0);
  EXPECT_EQ(width(pipe.fds[0]), 0);
  EXPECT_FALSE(size(pipe.fds[0]).has_value());
}

TEST(Console, RawModeIsRestoredOnceWhateverTheWayOut) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(pty.input_flags() & IXON);
  {
    auto raw = RawMode::enter(pty.terminal(), Raw::input);
    ASSERT_TRUE(raw.has_value());
    EXPECT_FALSE(pty.input_flags() & IXON);
    RawMode moved = std::move(*raw);  // the moved-from guard must not restore
    EXPECT_FALSE(pty.input_flags() & IXON);
  }
  EXPECT_TRUE(pty.input_flags() & IXON);

  auto raw = RawMode::enter(pty.terminal());
  ASSERT_TRUE(raw.has_value());
  EXPECT_STREQ(raw->newline(), "\r\n");
  ASSERT_TRUE(raw->restore().has_value());
  EXPECT_TRUE(pty.input_flags() & IXON);

  Pipe pipe;
  EXPECT_FALSE(RawMode::enter(pipe.fds[0]).has_value());
}

TEST(Console, ReadReturnsDataAndTheEndOfInput) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.fds[1], "abc", 3), 3);
  char buf[8];
  auto n = read(Context::background(), pipe.fds[0], buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "abc");
  pipe.close_write();
  n = read(Context::background(), pipe.fds[0], buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(Console, ReadEndsWithTheContext) {
  Pipe pipe;
  char buf[8];

  auto cancelled = Context::background().with_cancel();
  cancelled.cancel();
  ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
  auto n = read(cancelled, pipe.fds[0], buf);
  ASSERT_FALSE(n.has_value()) << "an ended context wins over waiting input";
  EXPECT_TRUE(n.error().is<Canceled>());
  ASSERT_EQ(::read(pipe.fds[0], buf, 1), 1);

  auto ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  n = read(ctx, pipe.fds[0], buf);
  canceller.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is<Canceled>());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  n = read(Context::background().with_timeout(20ms), pipe.fds[0], buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is<DeadlineExceeded>());
}

TEST(Console, WaitReadable) {
  Pipe pipe;
  auto ready = wait_readable(Context::background(), pipe.fds[0], 10ms);
  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(*ready);
  ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
  ready = wait_readable(Context::background(), pipe.fds[0], 1000ms);
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
}

}  // namespace
}  // namespace vorn::console
