#include "platform/io/io.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace vorn::io {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  std::string text = msg != nullptr ? msg : "unknown error";
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Status FdWriter::write(std::string_view data) {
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

Result<std::size_t> FdReader::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail("read: " + errno_text(errno));
  }
}

Result<bool> wait_readable(const Context& ctx, int fd, int timeout_ms) {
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
    pollfd fds[2] = {{fd, POLLIN, 0}, {done, POLLIN, 0}};
    int n = ::poll(fds, done < 0 ? 1 : 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + errno_text(errno));
    }
    if (ctx.done()) return fail(context_error());
    if (fds[0].revents & POLLNVAL) return fail("read: " + errno_text(EBADF));
    if (fds[0].revents != 0) return true;
    if (timeout_ms >= 0 && Clock::now() >= deadline) return false;
  }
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
