/*
 * Wraps termios and ioctl calls on one descriptor. Mode::save takes a snapshot of the settings.
 * RawMode and NoEcho change the settings while keeping that snapshot and a signal hold, then put
 * the snapshot back before they let the hold go. RawMode clears its optional snapshot once it has
 * used it, so a moved-from guard, a second restore() and the later destructor all do nothing.
 * Reads and waits pass the caller's Context through to io, and size comes from TIOCGWINSZ.
 */
#include "platform/console/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/io/io.hpp"

namespace vorn::console {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

Result<Mode> Mode::save(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail("tcgetattr: " + io::errno_text(errno));
  return Mode(fd, t);
}

Status Mode::restore() const {
  // tcsetattr is tried again while a signal interrupts it (EINTR); any other errno ends the loop
  // with that error.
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
  // cfmakeraw cleared output processing along with everything else; input-only mode copies the
  // saved output flags back, so output works as it did before.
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
  // The snapshot is cleared even when tcsetattr failed, so the destructor does not try the failed
  // restore a second time.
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
  // A terminal that reports 0 columns gives 0, the same as a failed ioctl.
  return s && s->columns > 0 ? s->columns : 0;
}

Result<std::size_t> read(const Context& ctx, int fd, std::span<char> buf) { return io::read(ctx, fd, buf); }

Result<std::size_t> CancelableReader::read(std::span<char> buf) { return console::read(ctx_, fd_, buf); }

Result<bool> wait_readable(const Context& ctx, int fd, std::chrono::milliseconds timeout) {
  // A negative timeout becomes 0, which makes a check that returns at once.
  auto ms = timeout.count() < 0 ? 0 : timeout.count();
  return io::wait_readable(ctx, fd, static_cast<int>(ms));
}

}  // namespace vorn::console
