/*
 * Forks a child that drops its groups, then its gid, then its uid to 65534, connects to the
 * loopback port, sends the bytes and waits for a reply. The child reports through its exit code: 3
 * when setup failed, 2 when nothing came within the limit, 1 when a byte was read, and 0 on end of
 * file or a receive error. The parent waits for it and maps the code to StrangerSaw.
 */
#include "support/stranger.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vorn::testing {

StrangerSaw connect_as_stranger(int port, std::string_view bytes, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Computed before the fork, so the child only makes system calls.
  const int wait_ms = static_cast<int>(limit.count());
  const pid_t child = ::fork();
  if (child < 0) return StrangerSaw::not_run;
  if (child == 0) {
    // Only raw system calls after the fork: the test's process has threads.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, 65534) != 0 ||
        ::syscall(SYS_setuid, 65534) != 0) {
      ::_exit(3);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) ::_exit(2);
    char c;
    ::_exit(::recv(fd, &c, 1, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  // A child killed by a signal, or one not reaped, counts as not run.
  if (reaped != child || !WIFEXITED(status)) return StrangerSaw::not_run;
  switch (WEXITSTATUS(status)) {
    case 0: return StrangerSaw::closed;
    case 1: return StrangerSaw::answered;
    case 2: return StrangerSaw::nothing;
    default: return StrangerSaw::not_run;
  }
}

}  // namespace vorn::testing
