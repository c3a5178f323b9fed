/*
 * Starts child processes for tests and collects what they did. run_process spawns the child with
 * three pipes, writes the input, drains standard output and error with poll until both reach end
 * of file, then reaps the child. BackgroundProcess spawns a child whose output goes to files,
 * watches a pidfd for its end, and reads the files once finish() has reaped it. Both build their
 * argument and environment arrays through ExecVectors before spawning. The free helpers give a
 * scratch directory, a loopback port that was free when probed, and a wait for a pipe to be
 * emptied.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorn::testing {

std::string vorn_binary() {
  const char* bin = std::getenv("VORN_BIN");
  return bin != nullptr ? bin : "vorn";
}

ExecVectors::ExecVectors(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // The argument pointers point into the caller's strings, so `argv` must outlive this object and
  // stay unchanged.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Pointers are taken only after every string is in env_text: a push_back that reallocates moves
  // the strings, which can move their characters and leave earlier pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  // Closed before the child starts: closed after, a quick child could write
  // its output into the pipe first.
  if (options.close_stdout_early) {
    ::close(out[0]);
    // At -1, poll skips this slot and only standard error is counted below.
    out[0] = -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipe ends are close-on-exec, but the copies dup2 makes on 0, 1 and 2 are not, so the child
  // keeps only its three standard streams.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  ExecVectors vectors(argv, options.env);
  pid_t pid = 0;
  // posix_spawn takes argv[0] as a path and does not search PATH.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, vectors.args.data(), vectors.envp.data());
  // The parent then closes its copies of the child's ends; if it kept a write end, the reads below
  // would never see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  if (!options.input.empty()) {
    // All input goes in one write before any output is read, and a short write is ignored; closing
    // in[1] next gives the child end of file.
    [[maybe_unused]] auto n = ::write(in[1], options.input.data(), options.input.size());
  }
  ::close(in[1]);

  ProcessResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // open counts the streams still to reach end of file: 2 normally, 1 when standard output was
  // closed early.
  int open = (out[0] >= 0 ? 1 : 0) + 1;
  if (out[0] < 0) fds[0].fd = -1;
  while (open > 0) {
    // A signal restarts the wait; any other poll failure stops collecting and goes straight to
    // reaping.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // 0 is end of file, which comes once every process holding a write end has closed it,
      // descendants of the child included; a read error also ends that stream.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // If neither branch applies, status stays -1 and signal 0.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

namespace {

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, const std::string& dir,
                                     int stdin_fd, int stdout_fd)
    : out_path_(dir + "/out"), err_path_(dir + "/err") {
  ExecVectors vectors(argv, env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  } else {
    // The file actions run in the child, so out and err are created there, truncated, with mode
    // 0600.
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, vectors.args.data(), vectors.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  // The pidfd becomes readable once the child terminates; running() and finish() poll on it.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // A constructor that throws runs no destructor, so the child is killed and reaped here rather
  // than left behind.
  if (pidfd_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("pidfd_open");
  }
}

BackgroundProcess::~BackgroundProcess() {
  // A child finish() has already reaped is not signalled, since its pid may belong to another
  // process by then.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool BackgroundProcess::running() const {
  pollfd ended{pidfd_, POLLIN, 0};
  // With a zero timeout poll only checks: it returns 0 while the pidfd is not readable, that is,
  // while the child runs.
  return !reaped_ && ::poll(&ended, 1, 0) == 0;
}

void BackgroundProcess::signal(int signo) const {
  if (!reaped_) ::kill(pid_, signo);
}

ProcessResult BackgroundProcess::finish(std::chrono::milliseconds limit) {
  ProcessResult result;
  // A second call returns the defaults: status -1 and no output.
  if (reaped_) return result;
  pollfd ended{pidfd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&ended, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  // n is 0 on timeout; a poll failure is treated the same way, as a hang.
  if (n != 1) {
    result.hung = true;
    ::kill(pid_, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // Read after reaping, so the files hold everything the child itself wrote.
  result.out = out();
  result.err = err();
  return result;
}

std::string BackgroundProcess::out() const { return file_text(out_path_); }
std::string BackgroundProcess::err() const { return file_text(err_path_); }

bool wait_pipe_drained(int read_fd, std::chrono::milliseconds limit) {
  // The pipe offers no event for "emptied", so this one wait samples.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int queued = 0;
    // FIONREAD gives the number of bytes still queued in the pipe; a failed ioctl counts as not
    // drained.
    if (::ioctl(read_fd, FIONREAD, &queued) != 0) return false;
    if (queued == 0) return true;
    // Checked after sampling, so even a zero limit takes one sample.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int unused_port() {
  int low = 32768;
  // The first number in that file is the bottom of the ephemeral range; without the file, 32768 is
  // assumed.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int floor = 10000;
  // With 32768, span is 22768 and ports 10000 to 32767 are probed; a bottom at or below 10000
  // leaves span 1, so only port 10000.
  const int span = std::max(low - floor, 1);
  // Each test process starts at its own place, so test binaries run side by
  // side rarely probe the same ports.
  static std::atomic<int> next{static_cast<int>(
      (static_cast<unsigned>(::getpid()) * 7919u +
       static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())) %
      static_cast<unsigned>(span))};
  // next advances once per try, in every call and across threads, so span tries visit each port in
  // the range once, starting where the last call stopped.
  for (int tries = 0; tries < span; ++tries) {
    const int port = floor + next.fetch_add(1) % span;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket that cannot be created ends the search and falls through to the throw.
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful loopback bind marks the port free; the socket is closed at once, so nothing
    // keeps the port reserved.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no unused loopback port below the ephemeral range");
}

TempDir::TempDir() {
  const char* base = std::getenv("VORN_TEST_TMP");
  std::string root = base != nullptr ? base : "/tmp";
  // The root is created first, since mkdtemp does not create parent directories.
  std::filesystem::create_directories(root);
  std::string tmpl = root + "/vorn-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vorn::testing
