/*
 * Tests the console layer on real descriptors: a pseudo-terminal plays the terminal and a pipe
 * plays a descriptor that is not one. The mode tests read the terminal flags after each way out of
 * a guard. The death test runs each case in a child process, so that a signal can end it. The
 * reader tests write into the pipe and cancel either from a second thread or through a context.
 */
#include "platform/console/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <string_view>
#include <thread>

#include "platform/console/testing_pty.hpp"
#include "platform/sys/signals.hpp"

namespace vorn::console {
namespace {

using namespace std::chrono_literals;
using testing::Pty;

// fds[0] is the read end and fds[1] the write end; close_write lets a reader see the end of input
// (read returns 0) while the read end stays open.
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
  // With a column count of 0, the size ioctl succeeds but width() still reports 0.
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
  // The Pty sets IXON and raw mode clears it, so this one flag shows which mode is in force.
  ASSERT_TRUE(pty.input_flags() & IXON);
  {
    auto raw = RawMode::enter(pty.terminal(), Raw::input);
    ASSERT_TRUE(raw.has_value());
    EXPECT_FALSE(pty.input_flags() & IXON);
    RawMode moved = std::move(*raw);  // the moved-from guard must not restore
    EXPECT_FALSE(pty.input_flags() & IXON);
  }
  // Leaving the scope restored the terminal once, through the guard 'moved'.
  EXPECT_TRUE(pty.input_flags() & IXON);

  auto raw = RawMode::enter(pty.terminal());
  ASSERT_TRUE(raw.has_value());
  EXPECT_STREQ(raw->newline(), "\r\n");
  // After this explicit restore, the guard's destructor at the end of the test does nothing more.
  ASSERT_TRUE(raw->restore().has_value());
  EXPECT_TRUE(pty.input_flags() & IXON);

  Pipe pipe;
  // tcgetattr fails on a pipe, so enter returns an error before it changes anything.
  EXPECT_FALSE(RawMode::enter(pipe.fds[0]).has_value());
}

// Compares the four flag words and every control character; line speeds are not compared.
bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

TEST(Console, FullRawModeTurnsOffEveryProcessingAndRestoresTheExactState) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // A cooked terminal as a shell leaves it, so every flag raw mode clears is set.
  termios cooked{};
  ASSERT_EQ(::tcgetattr(pty.terminal(), &cooked), 0);
  cooked.c_iflag |= ICRNL | IXON | BRKINT;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
  // VMIN 0 differs from the 1 that raw mode sets, so the final comparison would catch a restore
  // that left raw values behind.
  cooked.c_cc[VMIN] = 0;
  ASSERT_EQ(::tcsetattr(pty.terminal(), TCSANOW, &cooked), 0);
  // Reads the settings back, so the comparison uses what the driver stored rather than what was
  // asked for.
  ASSERT_EQ(::tcgetattr(pty.terminal(), &cooked), 0);

  {
    auto raw = RawMode::enter(pty.terminal());
    ASSERT_TRUE(raw.has_value());
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.terminal(), &t), 0);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | BRKINT), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.terminal(), &after), 0);
  EXPECT_TRUE(same_settings(cooked, after));
}

void say(std::string_view line) { [[maybe_unused]] auto n = ::write(2, line.data(), line.size()); }

// The entry's trap stops at the first signal; a second one must not end the
// process while a guard keeps the console changed. Each case runs in a child
// of its own and ends with the raise that kills it, once the mode is back.
TEST(ConsoleDeathTest, ASecondSignalWaitsUntilTheModeIsBack) {
  // The threadsafe style runs the test binary again for each child instead of forking this process
  // as it is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*run)();
  } cases[] = {
      {"raw mode, the trap stopped inside it, the guard moved",
       [] {
         Pty pty;
         auto trap = sys::SignalTrap::open({SIGTERM}).value();
         auto raw = RawMode::enter(pty.terminal());
         trap->stop();
         ::raise(SIGTERM);
         // The guard holds the mode changed before and after the move, so neither raise may end
         // the process before 'absorbed;' is written.
         RawMode moved = std::move(*raw);
         ::raise(SIGTERM);
         say("absorbed;");
         (void)moved.restore();
         // IXON being back shows the restore took effect; only after that may the last raise kill
         // the child.
         if (pty.input_flags() & IXON) say("restored;");
         ::raise(SIGTERM);
         ::_exit(0);
       }},
      {"raw mode entered after the trap stopped",
       [] {
         Pty pty;
         auto trap = sys::SignalTrap::open({SIGTERM}).value();
         trap->stop();
         auto raw = RawMode::enter(pty.terminal(), Raw::input);
         ::raise(SIGTERM);
         say("absorbed;");
         (void)raw->restore();
         if (pty.input_flags() & IXON) say("restored;");
         ::raise(SIGTERM);
         ::_exit(0);
       }},
      {"echo off",
       [] {
         Pty pty;
         auto trap = sys::SignalTrap::open({SIGTERM}).value();
         {
           auto quiet = NoEcho::enter(pty.terminal());
           trap->stop();
           ::raise(SIGTERM);
           say("absorbed;");
         }
         say("restored;");
         ::raise(SIGTERM);
         ::_exit(0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child must die of SIGTERM rather than reach _exit(0). The regex requires both words, in
    // order, and nothing else on stderr.
    EXPECT_EXIT(c.run(), ::testing::KilledBySignal(SIGTERM), "^absorbed;restored;$");
  }
}

TEST(Console, CancelableReaderStopsWithoutTakingLaterInputOrClosingTheDescriptor) {
  Pipe pipe;
  CancelableReader reader(pipe.fds[0]);
  char buf[8];
  ASSERT_EQ(::write(pipe.fds[1], "ab", 2), 2);
  auto n = reader.read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ab");

  Result<std::size_t> blocked = 0;
  std::thread t([&] { blocked = reader.read(buf); });
  // The sleep lets the thread block in read first; if the cancel came earlier, the read would
  // still fail with Canceled, because an ended context wins.
  std::this_thread::sleep_for(20ms);
  reader.cancel();
  t.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is<Canceled>());

  // What is typed after the stop belongs to the next reader of the descriptor.
  ASSERT_EQ(::write(pipe.fds[1], "cd", 2), 2);
  // The reader's context stays cancelled, so this read fails without taking "cd", which the plain
  // read below then finds.
  EXPECT_FALSE(reader.read(buf).has_value());
  ASSERT_EQ(::read(pipe.fds[0], buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "cd");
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
  // Takes the "x" that was left unread, so the next read really blocks.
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
  // The bound only checks that the cancel woke the read; it does not measure how fast.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The pipe is empty, so only the 20 ms deadline can end this read.
  n = read(Context::background().with_timeout(20ms), pipe.fds[0], buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is<DeadlineExceeded>());
}

TEST(Console, WaitReadable) {
  Pipe pipe;
  // With an empty pipe the 10 ms pass and false comes back, not an error.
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
