#include "platform/io/io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <cstring>
#include <string>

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

// Hands out at most `piece` bytes per read, as a network body does, and counts
// what was asked of it.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

TEST(Io, LimitedReaderEndsCleanlyUpToItsLimitAndFailsPastIt) {
  struct Case {
    std::size_t size, limit, piece;
    bool fits;
  } cases[] = {
      {0, 0, 7, true},     {10, 10, 7, true},   {10, 11, 3, true},  {9, 10, 10, true},
      {11, 10, 7, false},  {11, 10, 100, false}, {1, 0, 1, false},  {100000, 16384, 16384, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, limit " << c.limit << ", pieces of " << c.piece);
    std::string data(c.size, 'x');
    PieceReader source(data, c.piece);
    LimitedReader limited(source, c.limit);
    auto all = read_all(limited);
    EXPECT_LE(source.consumed(), c.limit + 1) << "nothing beyond the byte that tells is read";
    if (c.fits) {
      ASSERT_TRUE(all.has_value()) << all.error().text();
      EXPECT_EQ(*all, data);
      continue;
    }
    ASSERT_FALSE(all.has_value());
    const LimitExceeded* e = all.error().find<LimitExceeded>();
    ASSERT_NE(e, nullptr) << all.error().text();
    EXPECT_EQ(e->limit, c.limit);
    char buf[4];
    auto again = limited.read(buf);
    ASSERT_FALSE(again.has_value()) << "the failure repeats";
    EXPECT_TRUE(again.error().is<LimitExceeded>());
  }
}

TEST(Io, ReadAllWithALimitPassesTheSourceFailureOn) {
  // Ten good bytes, then the connection breaks: at the limit, the read that
  // looks for more gets the failure, which is the source's and no limit's.
  class Breaking final : public Reader {
   public:
    Result<std::size_t> read(std::span<char> buf) override {
      if (left_ == 0) return fail("connection reset");
      std::size_t n = std::min(buf.size(), left_);
      std::memset(buf.data(), 'x', n);
      left_ -= n;
      return n;
    }

   private:
    std::size_t left_ = 10;
  };
  for (std::size_t limit : {5, 10, 20}) {
    SCOPED_TRACE(limit);
    Breaking source;
    auto r = read_all(source, limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().is<LimitExceeded>(), limit == 5) << r.error().text();
    if (limit != 5) {
      EXPECT_EQ(r.error().text(), "connection reset");
    }
  }
}

}  // namespace
}  // namespace vorn::io
