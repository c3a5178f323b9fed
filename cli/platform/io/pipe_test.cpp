#include "platform/io/pipe.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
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

// The pipe holds at most its blocks: a write beyond them waits for the reader,
// and only the reader's close (or the context) ends that wait.
TEST(Pipe, AWriterAheadByAllItsBlocksWaitsAndClosingTheReaderFailsIt) {
  auto p = make_pipe(Context::background(), PipeLimits{.block = 4, .blocks = 2});
  ASSERT_TRUE(p.writer->write("abcdefgh").has_value()) << "two blocks fit";
  Status ahead, later;
  std::thread producer([&] {
    ahead = p.writer->write("i");
    later = p.writer->write("j");
  });
  EXPECT_EQ(read_piece(*p.reader, 3), "abc");
  p.reader->close();
  producer.join();
  ASSERT_FALSE(ahead.has_value()) << "a third block was there to write into";
  EXPECT_EQ(ahead.error().text(), "write on closed pipe");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text(), "write on closed pipe");
  char buf[4];
  auto n = p.reader->read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "read on closed pipe");
}

// The reader waits for a whole block rather than taking each small write, and
// what it lends stays put until its next call, even with the writer waiting
// for that very block.
TEST(Pipe, TheReaderTakesWholeBlocksAndWhatItLendsStaysUntilItsNextCall) {
  auto p = make_pipe(Context::background(), PipeLimits{.block = 4, .blocks = 1});
  std::thread producer([&] {
    for (char c : std::string_view("abcdefghij")) EXPECT_TRUE(p.writer->write(std::string_view(&c, 1)).has_value());
    p.writer->close();
  });
  std::string got;
  for (;;) {
    auto lent = p.reader->lend(16);
    ASSERT_TRUE(lent.has_value()) << lent.error().text();
    if (lent->empty()) break;
    std::string piece(lent->data(), lent->size());
    std::this_thread::yield();
    EXPECT_EQ(std::string(lent->data(), lent->size()), piece) << "a lent block was written over";
    if (got.size() < 8) {
      EXPECT_EQ(piece.size(), 4u) << "a block was handed over part full";
    }
    got += piece;
  }
  producer.join();
  EXPECT_EQ(got, "abcdefghij");
  auto end = p.reader->lend(16);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->empty()) << "the end stays the end";
}

// Room lent to the writer is where its bytes go out from, in order with what it
// wrote around it; a write while room is lent would land on that room.
TEST(Pipe, ReservedRoomIsCommittedInPlaceInOrderWithWrites) {
  auto p = make_pipe(Context::background(), PipeLimits{.block = 8, .blocks = 4});
  ASSERT_TRUE(p.writer->write("ab").has_value());
  auto room = p.writer->reserve(100);
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->size(), 6u) << "the rest of the current block";
  std::memcpy(room->data(), "cdefgh", 6);
  auto over = p.writer->write("x");
  ASSERT_FALSE(over.has_value());
  p.writer->commit(6);
  room = p.writer->reserve(3);
  ASSERT_TRUE(room.has_value());
  ASSERT_EQ(room->size(), 3u);
  std::memcpy(room->data(), "ijk", 3);
  p.writer->commit(2);
  ASSERT_TRUE(p.writer->write("l").has_value());
  p.writer->close();
  std::string got;
  for (;;) {
    std::string piece = read_piece(*p.reader, 5);
    if (piece.empty()) break;
    got += piece;
  }
  EXPECT_EQ(got, "abcdefghijl");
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
  // More than the pipe holds, so the write waits for a reader that never comes.
  auto p = make_pipe(ctx, PipeLimits{.block = 4, .blocks = 1});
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
