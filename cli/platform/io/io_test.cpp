#include "platform/io/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstring>
#include <filesystem>
#include <string>

namespace vorn::io {
namespace {

using namespace std::chrono_literals;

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

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Arms the writer as a process that may not open the pipe again (another
// user's pipe, as under runuser) would be armed: while it looks, the pipe's
// owner may only read it, and as root, whom no mode stops, it looks from a
// thread whose file-system identity is another user's. The pipe's mode is
// given back after.
void arm_on_a_foreign_pipe(FdWriter& w, int fd, const Context& ctx) {
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(::fchmod(fd, S_IRUSR), 0);
  std::thread([&] {
    if (::geteuid() == 0) ::syscall(SYS_setfsuid, 65534);
    w.end_writes_with(ctx);
  }).join();
  ASSERT_EQ(::fchmod(fd, st.st_mode & 07777), 0);
}

// A writer whose reader has stalled ends with its context, on a pipe (through
// a description of its own, or through the inherited one where the pipe may
// not be opened again) and on a socket: the write that was waiting fails with
// the context's error, a later one to the still full descriptor fails at
// once, and the descriptor's own mode stays as the other processes sharing it
// have it. Once there is room again, a write goes if every earlier one went
// whole; after one was cut short in the middle, nothing more is written, so
// the reader never gets a line joined to half of another.
TEST(Io, FdWriterEndsWithItsContextWhenItsReaderStalls) {
  auto set_nonblocking = [](int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
  };
  auto drain = [&](int fd) {  // the reader's own description
    set_nonblocking(fd, true);
    char buf[65536];
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    set_nonblocking(fd, false);
    return total;
  };
  // Fills the descriptor through a description of its own, down to the last
  // byte it takes, so the next write has to wait.
  auto fill = [](int fd, bool socket) {
    int side = socket ? ::dup(fd) : ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK);
    const std::string chunk(65536, 'f');
    for (std::size_t size = chunk.size(); size > 0;) {
      ssize_t n = socket ? ::send(side, chunk.data(), size, MSG_DONTWAIT) : ::write(side, chunk.data(), size);
      if (n < 0) size /= 2;
    }
    ::close(side);
  };
  struct Case {
    const char* name;
    bool socket;
    bool cut;      // the waiting write is far larger than the room, and goes in part
    bool foreign;  // a pipe the writer may not open again
  } cases[] = {{"pipe, cut", false, true, false},          {"socket, cut", true, true, false},
               {"pipe, whole", false, false, false},       {"socket, whole", true, false, false},
               {"foreign pipe, cut", false, true, true}, {"foreign pipe, whole", false, false, true}};
  for (const auto& c : cases) {
    int fds[2];
    if (c.socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    const int reader = fds[0], writer = fds[1];
    const int flags = ::fcntl(writer, F_GETFL);
    auto ctx = Context::background().with_cancel();
    FdWriter w(writer);
    const std::size_t before = open_descriptors();
    if (c.foreign) {
      arm_on_a_foreign_pipe(w, writer, ctx);
    } else {
      w.end_writes_with(ctx);
    }
    EXPECT_EQ(open_descriptors(), before + (c.socket || c.foreign ? 0 : 1))
        << c.name << ": a description of its own only where the pipe may be opened again";
    if (!c.cut) fill(writer, c.socket);
    const std::string record = c.cut ? std::string(4 << 20, 'x') : "a record\n";
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
      // Cancelled once the writer has filled the descriptor and waits.
      int queued = -1, last = -2;
      while (queued != last || queued <= 0) {
        std::this_thread::sleep_for(20ms);
        last = queued;
        ::ioctl(reader, FIONREAD, &queued);
      }
      ctx.cancel();
      // A writer the cancellation did not reach is let go by reading, so the
      // test fails instead of hanging.
      for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(20ms);
      set_nonblocking(reader, true);
      char buf[65536];
      while (!returned) {
        if (::read(reader, buf, sizeof buf) <= 0) std::this_thread::sleep_for(1ms);
      }
      set_nonblocking(reader, false);
    });
    auto st = w.write(record);
    returned = true;
    canceller.join();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().is<Canceled>()) << c.name << ": " << st.error().text();
    EXPECT_EQ(::fcntl(writer, F_GETFL), flags) << c.name << ": the shared description's mode changed";

    auto again = w.write(record);  // still full: fails without waiting
    ASSERT_FALSE(again.has_value()) << c.name;
    EXPECT_TRUE(again.error().is<Canceled>()) << c.name;

    EXPECT_GT(drain(reader), 0u) << c.name;
    auto last_line = w.write("last line\n");
    EXPECT_EQ(last_line.has_value(), !c.cut) << c.name;
    set_nonblocking(reader, true);
    char buf[64];
    ssize_t n = ::read(reader, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), c.cut ? "" : "last line\n") << c.name;
    ::close(reader);
    ::close(writer);
  }
}

// The writer's own description of a pipe never takes a standard stream's
// number, even when one is free: what is written to that stream, or read as
// it, would meet this pipe. A pipe's reading end handed over as output is not
// opened again (for writing, that is the pipe's other end): it is written as
// it is, and its writes fail.
TEST(Io, FdWriterOpensOnlyAWritableEndAgainAndNeverOnAStandardNumber) {
  if (::fcntl(0, F_GETFD) < 0) {
    ASSERT_EQ(::open("/dev/null", O_RDONLY), 0);
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto ctx = Context::background().with_cancel();
  FdWriter w(fds[1]);
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::close(0);
  w.end_writes_with(ctx);
  errno = 0;
  const bool still_free = ::fcntl(0, F_GETFD) < 0 && errno == EBADF;
  ASSERT_EQ(::dup2(saved, 0), 0);
  ::close(saved);
  EXPECT_TRUE(still_free) << "its own description took descriptor 0";
  ASSERT_TRUE(w.write("through its own\n").has_value());
  char buf[64];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "through its own\n");

  FdWriter backwards(fds[0]);
  backwards.end_writes_with(ctx);
  auto st = backwards.write("lost\n");
  ASSERT_FALSE(st.has_value()) << "written into the pipe it reads";
  EXPECT_EQ(st.error().text(), "write: bad file descriptor");
  int queued = -1;
  ASSERT_EQ(::ioctl(fds[0], FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  ::close(fds[0]);
  ::close(fds[1]);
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
