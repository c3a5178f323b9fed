// A pseudo-terminal for tests: the code under test gets the terminal side, the
// test types into and reads from the controlling side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace vorn::console::testing {

class Pty {
 public:
  // The terminal side starts in raw mode, so what is typed before the code under
  // test takes over reaches it byte for byte (a canonical terminal would hold it
  // until a line end and turn Ctrl-C into a signal). Output processing keeps
  // mapping "\n" to "\r\n" unless `output_processing` is false.
  explicit Pty(int columns = 80, bool output_processing = true) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 24;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    if (output_processing) t.c_oflag |= OPOST | ONLCR;
    // A flag raw mode turns off, so a test can see the mode was put back.
    t.c_iflag |= IXON;
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int terminal() const { return slave_; }
  int control() const { return master_; }

  void type(std::string_view keys) const {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything written to the terminal side so far, waiting `settle` for more.
  std::string drain(std::chrono::milliseconds settle = std::chrono::milliseconds(20)) const {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(settle.count())) <= 0) return out;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  tcflag_t input_flags() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t.c_iflag;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace vorn::console::testing
