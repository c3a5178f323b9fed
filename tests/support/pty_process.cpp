/*
 * Runs a child on a pseudo-terminal from openpty, using fork and execve, with its standard streams
 * on the terminal side and, optionally, standard output on a pipe. A reader thread started by the
 * constructor copies everything from the master and the pipe into strings under mu_ and notifies
 * changed_, which output() and wait_output() rely on. wait() reaps the child, closes the terminal
 * side so the reader reaches the end of the output, then stops the reader through stop_pipe_. The
 * destructor does the same for a child still running.
 */
#include "support/pty_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/process.hpp"

namespace vorn::testing {

namespace {

using namespace std::chrono_literals;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const PtyOptions& options) {
  if (argv.empty()) throw std::runtime_error("no program to run");
  winsize ws{};
  ws.ws_col = options.columns;
  ws.ws_row = options.rows;
  if (::openpty(&master_, &terminal_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
  // Neither end may leak into another child the test process starts meanwhile.
  set_cloexec(master_);
  set_cloexec(terminal_);
  ::tcgetattr(terminal_, &initial_);
  int out[2] = {-1, -1};
  if (options.stdout_to_pipe && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  // Built before fork, so the child uses ready arrays and allocates nothing.
  const ExecVectors vectors(argv, options.env);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // setsid makes the child a session leader with no controlling terminal, which TIOCSCTTY requires
  // before it can take the terminal side.
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(terminal_, TIOCSCTTY, 0);
    ::dup2(terminal_, 0);
    ::dup2(out[1] >= 0 ? out[1] : terminal_, 1);
    ::dup2(terminal_, 2);
    // The test process's own signal handling is not the child's.
    sigset_t none;
    // execve keeps the signal mask and any ignored signals, so both are reset here.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGWINCH}) ::sigaction(s, &dfl, nullptr);
    ::execve(vectors.args[0], vectors.args.data(), vectors.envp.data());
    ::_exit(127);
  }
  // The parent drops the pipe's write end, so the reader sees end of file once the child's copy
  // closes.
  if (out[1] >= 0) ::close(out[1]);
  out_pipe_ = out[0];
  reader_ = std::thread([this] { read_all(); });
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Retried only on EINTR, so the child is reaped before its descriptors are closed.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The terminal side closes before the reader is stopped, and the master only after the join, so
  // the reader never polls a closed descriptor.
  close_fd(terminal_);
  stop_reader();
  close_fd(master_);
  close_fd(out_pipe_);
  close_fd(stop_pipe_[0]);
  close_fd(stop_pipe_[1]);
}

void PtyProcess::read_all() {
  // Without stdout_to_pipe, out_pipe_ is -1, which poll ignores and the loop never counts as open.
  pollfd fds[3] = {{master_, POLLIN, 0}, {out_pipe_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A byte on stop_pipe_ stops the reader at once, even with data still queued.
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // The master reads EIO once the terminal side is closed everywhere and
      // its last bytes have been read.
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        (i == 0 ? output_ : out_).append(buf, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }
  {
    std::lock_guard lock(mu_);
    // reader_done_ lets waiters give up on text that can no longer arrive.
    reader_done_ = true;
  }
  changed_.notify_all();
}

void PtyProcess::stop_reader() {
  if (!reader_.joinable()) return;
  // The write wakes the reader's poll; a reader that has already finished simply returns from
  // join.
  [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1);
  reader_.join();
}

termios PtyProcess::attributes() const {
  termios t{};
  ::tcgetattr(terminal_, &t);
  return t;
}

void PtyProcess::resize(unsigned short columns, unsigned short rows) const {
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = rows;
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

void PtyProcess::type(std::string_view keys) const {
  while (!keys.empty()) {
    // After a partial write the rest is sent; any other failure drops the remaining keys.
    ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PtyProcess::signal(int signo) const {
  if (pid_ > 0) ::kill(pid_, signo);
}

void PtyProcess::hold_output() const { ::tcflow(terminal_, TCOOFF); }

void PtyProcess::release_output() const { ::tcflow(terminal_, TCOON); }

std::string PtyProcess::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool PtyProcess::wait_output(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // wait_for also returns true when the reader has ended, so the text is checked again.
  return changed_.wait_for(lock, timeout,
                           [&] { return output_.find(text) != std::string::npos || reader_done_; }) &&
         output_.find(text) != std::string::npos;
}

PtyResult PtyProcess::wait(std::chrono::milliseconds timeout) {
  PtyResult result;
  if (pid_ <= 0) return result;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // WNOHANG with a 5 ms sleep lets the deadline be checked between tries.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // At -1, later wait() calls return defaults, and signal() and the destructor leave the pid
  // alone.
  pid_ = -1;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // Read before terminal_ is closed below, since attributes() queries it.
  result.attributes = attributes();

  // With the last holder of the terminal side gone, the master gives up what is
  // still buffered and then reports the end.
  close_fd(terminal_);
  {
    std::unique_lock lock(mu_);
    // A descendant still holding the terminal keeps the master open; after 5 seconds the reader is
    // stopped anyway.
    changed_.wait_for(lock, 5s, [this] { return reader_done_; });
  }
  stop_reader();
  std::lock_guard lock(mu_);
  result.output = output_;
  result.out = out_;
  return result;
}

}  // namespace vorn::testing
