#include "platform/io/io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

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

TEST(Io, ReadAllOfAStringReader) {
  std::string big(100000, 'a');
  StringReader r(big);
  auto all = read_all(r);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, big);
}

}  // namespace
}  // namespace vorn::io
