#include "platform/sys/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>

#include "platform/io/io.hpp"

namespace vorn::sys {
namespace {

constexpr int kSlots = 8;
constexpr int kMaxSignal = 64;  // one bit per signal number below it

// Read by the handler: each slot's pipe (stored as descriptor + 1, so 0 is a free
// slot) and the signals it wants, as a bit mask.
std::array<std::atomic<int>, kSlots> slot_fd{};
std::array<std::atomic<unsigned long long>, kSlots> slot_mask{};
std::mutex registry_mu;

// Under registry_mu. While holds > 0, stop() leaves the handler in place and
// notes the signals in `deferred`; `given_back` are those whose default action
// was put back here since, which the first hold catches again.
int holds = 0;
unsigned long long deferred = 0;
unsigned long long given_back = 0;

void on_signal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  for (int i = 0; i < kSlots; ++i) {
    if ((slot_mask[i].load() >> signo) & 1ULL) {
      int fd = slot_fd[i].load() - 1;
      if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &b, 1);
    }
  }
  errno = saved;
}

bool held_elsewhere(int signo, int except_slot) {
  for (int i = 0; i < kSlots; ++i) {
    if (i != except_slot && ((slot_mask[i].load() >> signo) & 1ULL)) return true;
  }
  return false;
}

void catch_signal(int signo) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
}

bool is_default(int signo) {
  struct sigaction current {};
  return ::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

// With a slot given, the signal's own trap is not counted: it is stopping.
void give_back(int signo, int except_slot) {
  if (held_elsewhere(signo, except_slot)) return;
  ::signal(signo, SIG_DFL);
  given_back |= 1ULL << signo;
}

}  // namespace

Result<std::unique_ptr<SignalTrap>> SignalTrap::open(const std::vector<int>& signals) {
  std::lock_guard lock(registry_mu);
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    if (slot_fd[i].load() == 0) slot = i;
  }
  if (slot < 0) return fail("too many signal traps");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("signal pipe: " + io::errno_text(errno));
  std::unique_ptr<SignalTrap> trap(new SignalTrap());
  trap->slot_ = slot;
  trap->read_fd_ = fds[0];
  trap->write_fd_ = fds[1];
  unsigned long long mask = 0;
  for (int s : signals) {
    if (s > 0 && s < kMaxSignal) mask |= 1ULL << s;
  }
  slot_fd[slot].store(fds[1] + 1);
  slot_mask[slot].store(mask);
  given_back &= ~mask;
  for (int s : signals) catch_signal(s);
  return trap;
}

void SignalTrap::stop() {
  std::lock_guard lock(registry_mu);
  if (slot_ < 0) return;
  unsigned long long mask = slot_mask[slot_].exchange(0);
  if (holds > 0) {
    // The handler stays; with this slot's mask cleared it writes nowhere.
    deferred |= mask;
    return;
  }
  for (int s = 1; s < kMaxSignal; ++s) {
    if ((mask >> s) & 1ULL) give_back(s, slot_);
  }
}

SignalTrap::~SignalTrap() {
  stop();
  std::lock_guard lock(registry_mu);
  if (slot_ >= 0) slot_fd[slot_].store(0);
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

std::optional<int> SignalTrap::wait(const Context& ctx) {
  pollfd fds[2] = {{read_fd_, POLLIN, 0}, {ctx.done_fd(), POLLIN, 0}};
  for (;;) {
    unsigned char b = 0;
    if (::read(read_fd_, &b, 1) == 1) return static_cast<int>(b);
    if (ctx.done()) return std::nullopt;
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) return std::nullopt;
  }
}

std::optional<int> SignalTrap::take() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(read_fd_, &b, 1);
    if (n == 1) return static_cast<int>(b);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

SignalHold hold_default_actions() {
  std::lock_guard lock(registry_mu);
  if (holds++ == 0) {
    // A signal whose trap stopped just before the console changed mode would
    // otherwise still kill the process in that mode.
    for (int s = 1; s < kMaxSignal; ++s) {
      if (((given_back >> s) & 1ULL) && is_default(s)) {
        catch_signal(s);
        deferred |= 1ULL << s;
      }
    }
    given_back = 0;
  }
  SignalHold hold;
  hold.held_ = true;
  return hold;
}

SignalHold::SignalHold(SignalHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}

SignalHold& SignalHold::operator=(SignalHold&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

SignalHold::~SignalHold() { release(); }

void SignalHold::release() {
  if (!std::exchange(held_, false)) return;
  std::lock_guard lock(registry_mu);
  if (--holds > 0) return;
  const unsigned long long pending = std::exchange(deferred, 0);
  for (int s = 1; s < kMaxSignal; ++s) {
    if ((pending >> s) & 1ULL) give_back(s, -1);
  }
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vorn::sys
