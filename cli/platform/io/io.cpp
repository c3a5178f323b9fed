#include "platform/io/io.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace vorn::io {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  std::string text = msg != nullptr ? msg : "unknown error";
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

FdWriter::~FdWriter() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

void FdWriter::end_writes_with(Context ctx) {
  if (way_ != Way::kPlain) return;
  ctx_ = std::move(ctx);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    way_ = Way::kSocket;
    return;
  }
  // Files and devices are written as they are. A terminal is too: what is
  // written to it after a signal (the console's restore, a session's resume
  // notice) must reach it, and a person at it can always let it go on.
  if (!S_ISFIFO(st.st_mode)) return;
  // A read-only end (a pipe's reading side handed over as output) is written
  // as it is, so its writes fail; opened again for writing, it would be the
  // pipe's other end, and our output would become our own input.
  const int mode = ::fcntl(fd_, F_GETFL);
  if (mode < 0 || ((mode & O_ACCMODE) != O_WRONLY && (mode & O_ACCMODE) != O_RDWR)) return;
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (own >= 0 && own < 3) {
    // Never on a standard stream's number: whatever is written to that stream
    // would come into this pipe, and a child given that stream would get it.
    const int moved = ::fcntl(own, F_DUPFD_CLOEXEC, 3);
    ::close(own);
    own = moved;
  }
  own_fd_ = own;
  way_ = own_fd_ >= 0 ? Way::kOwnDescription : Way::kInherited;
}

Status FdWriter::write(std::string_view data) {
  if (way_ != Way::kPlain) return write_until_done(data);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write: " + errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status FdWriter::write_until_done(std::string_view data) {
  const Context& ctx = *ctx_;
  // A record cut short leaves the reader half a line; whatever came after it
  // would be read as part of that line, so nothing more is written.
  const std::size_t whole = data.size();
  auto interrupted = [&] {
    if (data.size() < whole) cut_ = true;
    return fail(ctx.err().value_or(canceled_error()));
  };
  if (cut_) return interrupted();
  while (!data.empty()) {
    const bool ended = ctx.done();
    const bool small = way_ == Way::kInherited && small_writes_.load(std::memory_order_relaxed);
    if (small) {
      // Room for one more write of PIPE_BUF bytes never blocks a pipe's only
      // writer; after the end, only room already there is used.
      if (ended) {
        pollfd room{fd_, POLLOUT, 0};
        if (::poll(&room, 1, 0) != 1) return interrupted();
      } else if (auto room = wait_writable(ctx, fd_); !room) {
        return ctx.done() ? interrupted() : fail(room.error());
      }
    }
    ssize_t n = -1;
    switch (way_) {
      case Way::kSocket:
        n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT);
        break;
      case Way::kOwnDescription:
        n = ::write(own_fd_, data.data(), data.size());
        break;
      case Way::kInherited:
        if (small) {
          n = ::write(fd_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
        } else {
          iovec piece{const_cast<char*>(data.data()), data.size()};
          n = ::pwritev2(fd_, &piece, 1, -1, RWF_NOWAIT);
        }
        break;
      case Way::kPlain:
        n = ::write(fd_, data.data(), data.size());
        break;
    }
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (way_ == Way::kInherited && !small && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
      // A kernel without that flag for pipes keeps a write from blocking only
      // through the description's mode, which is shared: small writes into
      // room seen first are all that is left.
      small_writes_.store(true, std::memory_order_relaxed);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("write: " + errno_text(errno));
    if (ended) return interrupted();
    auto room = wait_writable(ctx, way_ == Way::kOwnDescription ? own_fd_ : fd_);
    if (!room) return ctx.done() ? interrupted() : fail(room.error());
  }
  return ok();
}

Result<std::size_t> FdReader::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail("read: " + errno_text(errno));
  }
}

namespace {

// Waits until `fd` has `events` (or an error or hang-up the next call on it
// reports: true), the time passes (false; a negative timeout never passes), or
// the context ends (its error).
Result<bool> wait_for(const Context& ctx, int fd, short events, int timeout_ms, const char* what) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  auto context_error = [&] { return ctx.err().value_or(canceled_error()); };
  const int done = ctx.done_fd();
  for (;;) {
    if (ctx.done()) return fail(context_error());
    int wait_ms = timeout_ms;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    // Without a done descriptor (it could not be made) the context is checked
    // between short waits instead.
    if (done < 0 && (wait_ms < 0 || wait_ms > 50)) wait_ms = 50;
    pollfd fds[2] = {{fd, events, 0}, {done, POLLIN, 0}};
    int n = ::poll(fds, done < 0 ? 1 : 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + errno_text(errno));
    }
    if (ctx.done()) return fail(context_error());
    if (fds[0].revents & POLLNVAL) return fail(std::string(what) + ": " + errno_text(EBADF));
    if (fds[0].revents != 0) return true;
    if (timeout_ms >= 0 && Clock::now() >= deadline) return false;
  }
}

}  // namespace

Result<bool> wait_readable(const Context& ctx, int fd, int timeout_ms) {
  return wait_for(ctx, fd, POLLIN, timeout_ms, "read");
}

Status wait_writable(const Context& ctx, int fd) {
  auto room = wait_for(ctx, fd, POLLOUT, -1, "write");
  if (!room) return fail(room.error());
  return ok();
}

Result<std::size_t> read(const Context& ctx, int fd, std::span<char> buf) {
  for (;;) {
    auto ready = wait_readable(ctx, fd, -1);
    if (!ready) return fail(ready.error());
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A descriptor in non-blocking mode can report readiness that another
    // reader took first; wait again.
    if (errno == EINTR || errno == EAGAIN) continue;
    // A pseudo-terminal whose other side closed reads as EIO: the input ended.
    if (errno == EIO && ::isatty(fd) == 1) return 0;
    return fail("read: " + errno_text(errno));
  }
}

Result<std::size_t> ContextReader::read(std::span<char> buf) {
  if (auto* fd = dynamic_cast<FdReader*>(&in_)) return io::read(ctx_, fd->fd(), buf);
  if (ctx_.done()) return fail(ctx_.err().value_or(canceled_error()));
  return in_.read(buf);
}

Status StringWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  return ok();
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

Result<std::size_t> StringReader::read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> LimitedReader::read(std::span<char> buf) {
  auto exceeded = [this] {
    exceeded_ = true;
    return fail(Error::with(LimitExceeded{limit_}, "stream exceeds " + std::to_string(limit_) + " bytes"));
  };
  if (exceeded_) return exceeded();
  if (buf.empty()) return std::size_t{0};
  if (taken_ == limit_) {
    char probe;
    auto n = in_.read(std::span<char>(&probe, 1));
    if (!n) return n;
    if (*n == 0) return std::size_t{0};
    return exceeded();
  }
  auto n = in_.read(buf.first(std::min(buf.size(), limit_ - taken_)));
  if (n) taken_ += *n;
  return n;
}

Result<std::string> read_all(Reader& r, std::size_t limit) {
  LimitedReader limited(r, limit);
  return read_all(limited);
}

Result<std::string> read_all(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

bool is_console(int fd) { return ::isatty(fd) == 1; }

}  // namespace vorn::io
