#include "platform/console/console.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/io/io.hpp"

namespace vorn::console {

namespace {

Error context_error(const Context& ctx) { return ctx.err().value_or(canceled_error()); }

// Waits for input on fd or the end of ctx. A timeout below 0 waits without limit.
// Returns true for input (or a hang-up or error the next read reports), false
// when the time passed.
Result<bool> wait_for_input(const Context& ctx, int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  const int done = ctx.done_fd();
  for (;;) {
    if (ctx.done()) return fail(context_error(ctx));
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
      return fail("poll: " + io::errno_text(errno));
    }
    if (ctx.done()) return fail(context_error(ctx));
    if (fds[0].revents & POLLNVAL) return fail("read: " + io::errno_text(EBADF));
    if (fds[0].revents != 0) return true;
    if (timeout_ms >= 0 && Clock::now() >= deadline) return false;
  }
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

Result<Mode> Mode::save(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail("tcgetattr: " + io::errno_text(errno));
  return Mode(fd, t);
}

Status Mode::restore() const {
  for (;;) {
    if (::tcsetattr(fd_, TCSANOW, &settings_) == 0) return ok();
    if (errno != EINTR) return fail("tcsetattr: " + io::errno_text(errno));
  }
}

Result<RawMode> RawMode::enter(int fd, Raw kind) {
  auto saved = Mode::save(fd);
  if (!saved) return fail(saved.error());
  // Taken before the mode changes and given up only after it is back.
  auto hold = sys::hold_default_actions();
  termios t = saved->settings();
  ::cfmakeraw(&t);
  if (kind == Raw::input) {
    t.c_oflag = saved->settings().c_oflag;
  }
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  for (;;) {
    if (::tcsetattr(fd, TCSANOW, &t) == 0) break;
    if (errno != EINTR) return fail("tcsetattr: " + io::errno_text(errno));
  }
  return RawMode(*saved, kind, std::move(hold));
}

RawMode::RawMode(RawMode&& other) noexcept
    : saved_(std::exchange(other.saved_, std::nullopt)), kind_(other.kind_), hold_(std::move(other.hold_)) {}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    (void)restore();
    saved_ = std::exchange(other.saved_, std::nullopt);
    kind_ = other.kind_;
    hold_ = std::move(other.hold_);
  }
  return *this;
}

RawMode::~RawMode() { (void)restore(); }

Status RawMode::restore() {
  if (!saved_) return ok();
  auto st = saved_->restore();
  saved_.reset();
  hold_.release();
  return st;
}

Result<NoEcho> NoEcho::enter(int fd) {
  auto saved = Mode::save(fd);
  if (!saved) return fail(saved.error());
  auto hold = sys::hold_default_actions();
  termios t = saved->settings();
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  for (;;) {
    if (::tcsetattr(fd, TCSANOW, &t) == 0) break;
    if (errno != EINTR) return fail("tcsetattr: " + io::errno_text(errno));
  }
  return NoEcho(*saved, std::move(hold));
}

NoEcho::NoEcho(NoEcho&& other) noexcept
    : saved_(std::exchange(other.saved_, std::nullopt)), hold_(std::move(other.hold_)) {}

NoEcho::~NoEcho() {
  if (saved_) (void)saved_->restore();
  hold_.release();
}

Result<Size> size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return fail("terminal size: " + io::errno_text(errno));
  return Size{ws.ws_col, ws.ws_row};
}

int width(int fd) {
  auto s = size(fd);
  return s && s->columns > 0 ? s->columns : 0;
}

Result<std::size_t> read(const Context& ctx, int fd, std::span<char> buf) {
  for (;;) {
    auto ready = wait_for_input(ctx, fd, -1);
    if (!ready) return fail(ready.error());
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A descriptor in non-blocking mode can report readiness that another
    // reader took first; wait again.
    if (errno == EINTR || errno == EAGAIN) continue;
    // A pseudo-terminal whose other side closed reads as EIO: the input ended.
    if (errno == EIO && is_terminal(fd)) return 0;
    return fail("read: " + io::errno_text(errno));
  }
}

Result<std::size_t> CancelableReader::read(std::span<char> buf) { return console::read(ctx_, fd_, buf); }

Result<bool> wait_readable(const Context& ctx, int fd, std::chrono::milliseconds timeout) {
  auto ms = timeout.count() < 0 ? 0 : timeout.count();
  return wait_for_input(ctx, fd, static_cast<int>(ms));
}

}  // namespace vorn::console
