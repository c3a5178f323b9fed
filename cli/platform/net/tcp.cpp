#include "platform/net/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/io/io.hpp"

namespace vorn::net {

namespace {

constexpr int kShortageWaitMs = 100;

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Builds the error prefix from this socket's port and its peer's; a lookup that fails leaves the
// zeroed address, so that port shows as 0.
std::string where_of(int fd, std::string_view op) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  return std::string(op) + " tcp " + loopback(ntohs(local.sin_port)) + "->" + loopback(ntohs(peer.sin_port)) + ": ";
}

// A done context that carries no error of its own is reported as canceled.
vorn::Error context_error(const Context& ctx) { return ctx.err().value_or(canceled_error()); }

// Waits for `events` on fd, the context, or (when wake >= 0) the wake-up
// descriptor; 0 when fd is ready, 1 when woken, -1 with errno on failure.
// A negative timeout never passes; a passed one gives 2.
int wait_for(const Context& ctx, int fd, short events, int wake, int timeout_ms = -1) {
  pollfd fds[3] = {{fd, events, 0}, {ctx.done_fd(), POLLIN, 0}, {wake, POLLIN, 0}};
  const nfds_t count = wake >= 0 ? 3 : 2;
  for (;;) {
    // Also gives -2 once the context is done, checked before and after each poll, so a context
    // that ends while fd also becomes ready is still reported as ended.
    if (ctx.done()) return -2;
    int n = ::poll(fds, count, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (ctx.done()) return -2;
    // The wake-up descriptor is checked before the timeout and the socket, so a shutdown() wins
    // over a connection ready at the same moment.
    if (count == 3 && fds[2].revents != 0) return 1;
    if (n == 0) return 2;
    // Readiness only on the done descriptor while done() still reports false polls again.
    if (fds[0].revents != 0) return 0;
  }
}

void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// accept(2)'s errors that belong to the connection being accepted, not to the
// listener: the next connection may well succeed.
bool per_connection(int err) {
  switch (err) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

TcpConnection::TcpConnection(int fd) : fd_(fd) {}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> TcpConnection::read(const Context& ctx, std::span<char> buf) {
  for (;;) {
    // Waits before recv, so a read on an empty socket blocks in poll, where the context or
    // shutdown() can end it; a readiness that turns out spurious gives EAGAIN and waits again.
    int w = wait_for(ctx, fd_, POLLIN, -1);
    if (w == -2) return fail(context_error(ctx));
    if (w < 0) return fail(where_of(fd_, "read") + io::errno_text(errno));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return fail(where_of(fd_, "read") + io::errno_text(errno));
  }
}

Status TcpConnection::write(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    // Sends first and waits only when the buffer is full; MSG_NOSIGNAL turns a closed peer into an
    // EPIPE error instead of a SIGPIPE. Example: 1 MiB into a socket taking 200 KiB gives n =
    // 204800, the prefix is dropped, and the loop waits for POLLOUT before sending the rest.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(where_of(fd_, "write") + io::errno_text(errno));
    }
    int w = wait_for(ctx, fd_, POLLOUT, -1);
    if (w == -2) return fail(context_error(ctx));
    if (w < 0) return fail(where_of(fd_, "write") + io::errno_text(errno));
  }
  return ok();
}

void TcpConnection::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Result<std::unique_ptr<TcpConnection>> dial_loopback(const Context& ctx, int port) {
  const std::string where = "dial tcp " + loopback(port) + ": ";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(where + io::errno_text(errno));
  // Owning the socket at once means each failure return below closes it through the destructor.
  auto conn = std::make_unique<TcpConnection>(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect normally answers EINPROGRESS; writability then signals that it
    // finished and SO_ERROR tells how, for example ECONNREFUSED when nothing listens on the port.
    if (errno != EINPROGRESS) return fail(where + io::errno_text(errno));
    int w = wait_for(ctx, fd, POLLOUT, -1);
    if (w == -2) return fail(context_error(ctx));
    if (w < 0) return fail(where + io::errno_text(errno));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(where + io::errno_text(err));
  }
  set_no_delay(fd);
  return conn;
}

Result<std::unique_ptr<TcpListener>> TcpListener::listen_loopback(int port) {
  const std::string where = "listen tcp " + loopback(port) + ": ";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(where + io::errno_text(errno));
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname writes the bound address back into addr, so port 0 yields the port the system
  // picked.
  socklen_t len = sizeof addr;
  // SO_REUSEADDR lets a port whose old connections sit in TIME_WAIT be bound again at once. The
  // calls stop at the first failure, and errno is saved before close() can change it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(where + io::errno_text(err));
  }
  // The wake-up eventfd that shutdown() signals; nothing reads it, so once written it stays
  // readable.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return fail(where + io::errno_text(err));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake, ntohs(addr.sin_port)));
}

TcpListener::TcpListener(int fd, int wake_fd, int port) : fd_(fd), wake_fd_(wake_fd), port_(port) {}

TcpListener::~TcpListener() {
  (void)close();
  ::close(wake_fd_);
}

Result<std::unique_ptr<TcpConnection>> TcpListener::accept(const Context& ctx) {
  const std::string where = "accept tcp " + loopback(port_) + ": ";
  const auto closed = [&] { return fail(where + "use of closed network connection"); };
  for (;;) {
    if (fd_ < 0) return closed();
    int w = wait_for(ctx, fd_, POLLIN, wake_fd_);
    if (w == -2) return fail(context_error(ctx));
    // Woken by shutdown(); since the eventfd is never drained, every later accept also ends here.
    if (w == 1) return closed();
    if (w < 0) return fail(where + io::errno_text(errno));
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      set_no_delay(c);
      return std::make_unique<TcpConnection>(c);
    }
    const int err = errno;
    if (per_connection(err)) continue;
    if (shortage(err)) {
      // Connections keep waiting in the backlog meanwhile; one that ends may free what we lack.
      int slept = wait_for(ctx, wake_fd_, POLLIN, -1, kShortageWaitMs);
      // Waits on the eventfd itself: 0 means shutdown() fired, while the 100 ms passing (2) or any
      // other result tries accept again.
      if (slept == -2) return fail(context_error(ctx));
      if (slept == 0) return closed();
      continue;
    }
    return fail(where + io::errno_text(err));
  }
}

void TcpListener::shutdown() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

Status TcpListener::close() {
  if (fd_ < 0) return ok();
  // Waking waiters first, then setting fd_ to -1 before closing, makes a second close() return ok
  // without closing again.
  shutdown();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail("close tcp " + loopback(port_) + ": " + io::errno_text(errno));
  return ok();
}

}  // namespace vorn::net
