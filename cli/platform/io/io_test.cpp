#include "platform/io/io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace vorn::io {
namespace {

TEST(Io, FdWriterWritesEverythingAndReportsAClosedPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1]);
  ASSERT_TRUE(w.write("hello\n").has_value());
  FdReader r(fds[0]);
  char buf[16];
  auto n = r.read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "hello\n");

  ::close(fds[0]);
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto st = w.write("x");
  ::signal(SIGPIPE, old);
  ::close(fds[1]);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: broken pipe");
}

// A reader on a silent pipe ends when its context does, and reads nothing after.
TEST(Io, ContextReaderEndsWithItsContext) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdReader pipe(fds[0]);
  auto ctx = Context::background().with_cancel();
  ContextReader r(pipe, ctx);
  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  char buf[16];
  auto n = r.read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ab");

  std::thread canceller([&] { ctx.cancel(); });
  auto blocked = r.read(buf);
  canceller.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is<Canceled>());
  ASSERT_EQ(::write(fds[1], "c", 1), 1);
  EXPECT_FALSE(r.read(buf).has_value());
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 1);  // the byte stayed for the next reader

  StringReader text("xyz");
  auto live = Context::background().with_cancel();
  ContextReader over_text(text, live);
  ASSERT_EQ(over_text.read(buf).value_or(0), 3u);
  live.cancel();
  EXPECT_FALSE(over_text.read(buf).has_value());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Io, ReadAllOfAStringReader) {
  std::string big(100000, 'a');
  StringReader r(big);
  auto all = read_all(r);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, big);
}

}  // namespace
}  // namespace vorn::io
