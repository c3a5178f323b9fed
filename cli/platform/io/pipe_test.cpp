#include "platform/io/pipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vorn::io {
namespace {

std::string read_piece(PipeReader& r, std::size_t size) {
  std::string buf(size, '\0');
  auto n = r.read(buf);
  EXPECT_TRUE(n.has_value()) << n.error().text();
  buf.resize(n.value_or(0));
  return buf;
}

TEST(Pipe, EveryByteOfEachWriteReachesTheReaderInOrderThenTheEnd) {
  auto p = make_pipe(Context::background());
  std::thread producer([&] {
    EXPECT_TRUE(p.writer->write("hello ").has_value());
    EXPECT_TRUE(p.writer->write("").has_value());
    EXPECT_TRUE(p.writer->write("world").has_value());
    p.writer->close();
  });
  std::string got;
  for (;;) {
    std::string piece = read_piece(*p.reader, 4);
    if (piece.empty()) break;
    got += piece;
  }
  producer.join();
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(read_piece(*p.reader, 4), "") << "the end stays the end";
}

// Nothing is buffered: a write that the reader took only in part fails when the
// reader closes, so a producer never believes bytes were sent that were not.
TEST(Pipe, ClosingTheReaderFailsThePendingWriteAndEveryLaterOne) {
  auto p = make_pipe(Context::background());
  Status first, later;
  std::thread producer([&] {
    first = p.writer->write("abcdef");
    later = p.writer->write("g");
  });
  EXPECT_EQ(read_piece(*p.reader, 3), "abc");
  p.reader->close();
  producer.join();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "write on closed pipe");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text(), "write on closed pipe");
  char buf[4];
  auto n = p.reader->read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "read on closed pipe");
}

TEST(Pipe, TheWritersErrorFollowsItsDataAndIsNeverAnEnd) {
  auto p = make_pipe(Context::background());
  std::thread producer([&] {
    EXPECT_TRUE(p.writer->write("partial").has_value());
    p.writer->close(Error("file changed while being uploaded: /a"));
    p.writer->close();  // the first close decides
  });
  EXPECT_EQ(read_piece(*p.reader, 64), "partial");
  producer.join();
  for (int i = 0; i < 2; ++i) {
    char buf[4];
    auto n = p.reader->read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text(), "file changed while being uploaded: /a");
  }
  ASSERT_FALSE(p.writer->write("x").has_value());
}

TEST(Pipe, AWriterDroppedWithoutClosingEndsTheStreamWithAnError) {
  auto p = make_pipe(Context::background());
  p.writer.reset();
  char buf[4];
  auto n = p.reader->read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "pipe writer went away before closing");
}

TEST(Pipe, TheEndOfTheContextFailsBothSidesWithItsError) {
  auto ctx = Context::background().with_cancel();
  auto p = make_pipe(ctx);
  Status written;
  std::thread producer([&] {
    written = p.writer->write("never taken");
  });
  std::thread canceller([&] { ctx.cancel(); });
  canceller.join();
  producer.join();
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().is<Canceled>());
  char buf[4];
  auto n = p.reader->read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is<Canceled>());

  // A reader waiting for a write that never comes is woken by the context too.
  auto ctx2 = Context::background().with_cancel();
  auto q = make_pipe(ctx2);
  std::thread later_cancel([&] { ctx2.cancel(); });
  auto blocked = q.reader->read(buf);
  later_cancel.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is<Canceled>());
}

TEST(Pipe, AContextThatHasEndedAlreadyClosesThePipeAtOnce) {
  auto ctx = Context::background().with_deadline(Context::Clock::now() - std::chrono::seconds(1));
  auto p = make_pipe(ctx);
  auto w = p.writer->write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is<DeadlineExceeded>());
  char buf[4];
  auto n = p.reader->read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is<DeadlineExceeded>());
}

}  // namespace
}  // namespace vorn::io
