// The built binary with its standard streams handed over in the shapes a shell,
// a supervisor or another user's session can give: closed, the wrong end of a
// pipe, a file shared or opened for appending, a pipe that is read slowly or
// not at all, a pipe of another user's. A stream's output reaches that stream
// or nowhere, and every byte that should arrive arrives once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "support/process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kStranger = 65534;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Several MiB of numbered lines: a byte lost, doubled or moved anywhere shows.
std::string numbered_lines(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  for (int i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + " of the big file\n";
  out.resize(bytes);
  return out;
}

// A pipe of the test's; both ends close-on-exec, so a child gets only what it
// is handed.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  int read = -1, write = -1;
};

// The binary started with exactly the three descriptors given (-1: closed), as
// the stranger when asked. Only raw system calls after the fork: the test's
// process has threads.
pid_t launch(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             std::array<int, 3> stdio, bool as_stranger = false) {
  testing::ExecVectors vectors(argv, env);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Every descriptor given is the test's own, above 2, so no dup2 replaces one
  // still to be placed.
  for (int target = 0; target < 3; ++target) {
    if (stdio[target] < 0) {
      ::close(target);
    } else if (::dup2(stdio[target], target) != target) {
      ::_exit(126);
    }
  }
  if (as_stranger && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, kStranger) != 0 ||
                      ::syscall(SYS_setuid, kStranger) != 0)) {
    ::_exit(126);
  }
  ::execve(vectors.args[0], vectors.args.data(), vectors.envp.data());
  ::_exit(127);
}

struct Finished {
  int status = -1;  // the exit status, -1 when killed
  int signal = 0;
  bool hung = false;  // outlived the bound and was killed
  std::string out, err;
};

// Reads the pipes given (-1: none) to their ends, `out` at most `piece` bytes
// at a time with a pause after each when `slow`, and reaps the child. A child
// that outlives `limit` is killed, so a hang fails the test.
Finished finish(pid_t pid, int out, int err, bool slow = false, std::chrono::seconds limit = 30s) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Finished r;
  std::array<pollfd, 3> fds = {{{out, POLLIN, 0}, {err, POLLIN, 0}, {pidfd, POLLIN, 0}}};
  std::string* into[2] = {&r.out, &r.err};
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const bool reading = fds[0].fd >= 0 || fds[1].fd >= 0;
    if (!reading && fds[2].fd < 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.hung = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const std::size_t want = i == 0 && slow ? 8 * 1024 : buf.size();
      ssize_t n = ::read(fds[i].fd, buf.data(), want);
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      into[i]->append(buf.data(), static_cast<std::size_t>(n));
      if (i == 0 && slow) std::this_thread::sleep_for(1ms);
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) fds[2].fd = -1;  // ended; its pipes still drain
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (pidfd >= 0) ::close(pidfd);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

class StandardStreams : public ::testing::Test {
 protected:
  static constexpr const char* kSmall = "the small file's bytes\n";

  void SetUp() override {
    // The test's own standard streams are open, so every descriptor it hands
    // over is above 2 and stays apart from the numbers it is placed on.
    for (int fd = 0; fd < 3; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0) {
        ASSERT_EQ(::open("/dev/null", O_RDWR), fd);
      }
    }
    big_ = numbered_lines(std::size_t{6} << 20);
    // The file named by the last word of the path; "cut" stops in the middle.
    fake.route("GET", "/api/computers/box/files/read", [big = fake::Bytes(big_)](const fake::Request& req) {
      if (req.query.ends_with("missing")) return fake::Reply::json(404, R"({"detail":"no such file"})");
      if (req.query.ends_with("big")) return fake::Reply{.headers = {{"Content-Type", "application/octet-stream"}},
                                                         .body = big};
      if (req.query.ends_with("cut")) {
        return fake::Reply{.headers = {{"Content-Type", "application/octet-stream"}},
                           .chunks = {{std::string("the first half, ")}},
                           .cut_after_chunks = true};
      }
      return fake::Reply{.headers = {{"Content-Type", "application/octet-stream"}}, .body = std::string(kSmall)};
    });
    fake.route("PUT", "/api/computers/box/files/write", fake::Reply::json(200, R"({"path":"/f","size":0})"));
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path()},
            {"XDG_CONFIG_HOME", dir.path() + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_test"},
            {"PATH", "/usr/bin:/bin"}};
  }

  std::vector<std::string> vorn(std::vector<std::string> words) const {
    words.insert(words.begin(), testing::vorn_binary());
    return words;
  }

  fake::FakeService fake;
  testing::TempDir dir;
  std::string big_;
};

// Each row hands the binary one shape of standard streams and checks every
// byte of every stream it could write to, and the status.
TEST_F(StandardStreams, EachStreamGetsItsOwnOutputOrNone) {
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_in, 0);

  {
    SCOPED_TRACE("standard output closed, standard error a pipe");
    Pipe err;
    pid_t pid = launch(vorn({"files", "read", "box", "/small"}), env(), {null_in, -1, err.write});
    err.close_write();
    auto r = finish(pid, -1, err.read);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: write: bad file descriptor\n") << "none of the file's bytes on standard error";
  }
  {
    SCOPED_TRACE("standard error closed, standard output a pipe: a success");
    Pipe out;
    pid_t pid = launch(vorn({"files", "read", "box", "/small"}), env(), {null_in, out.write, -1});
    out.close_write();
    auto r = finish(pid, out.read, -1);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kSmall);
  }
  {
    SCOPED_TRACE("standard error closed, standard output a pipe: a failure");
    Pipe out;
    pid_t pid = launch(vorn({"files", "read", "box", "/missing"}), env(), {null_in, out.write, -1});
    out.close_write();
    auto r = finish(pid, out.read, -1);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 1) << "the failure is told by the status alone";
    EXPECT_EQ(r.out, "") << "no error text among the file's bytes";
  }
  {
    SCOPED_TRACE("standard input closed, for a command that reads it");
    Pipe out, err;
    pid_t pid = launch(vorn({"files", "write", "box", "/f"}), env(), {-1, out.write, err.write});
    out.close_write();
    err.close_write();
    auto r = finish(pid, out.read, err.read);
    EXPECT_FALSE(r.hung) << "it waited for input on a descriptor that is not its input";
    EXPECT_EQ(r.status, 2) << "as any other input it cannot read";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: read: bad file descriptor\n");
    EXPECT_EQ(fake.count("PUT", "/api/computers/box/files/write"), 0u);
  }
  {
    SCOPED_TRACE("standard output the reading end of the pipe that is its input");
    Pipe in, err;
    pid_t pid = launch(vorn({"files", "read", "box", "/small"}), env(), {in.read, in.read, err.write});
    err.close_write();
    auto r = finish(pid, -1, err.read);
    EXPECT_FALSE(r.hung) << "it wrote into its own input and waited for room there";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: write: bad file descriptor\n");
    int queued = -1;
    ASSERT_EQ(::ioctl(in.read, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0) << "its output went into its own input";
  }
  {
    SCOPED_TRACE("standard output a file opened for appending");
    const std::string path = dir.path() + "/appended";
    std::ofstream(path) << "an earlier line\n";
    const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(file, 0);
    Pipe err;
    pid_t pid = launch(vorn({"files", "read", "box", "/small"}), env(), {null_in, file, err.write});
    ::close(file);
    err.close_write();
    auto r = finish(pid, -1, err.read);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(file_text(path), std::string("an earlier line\n") + kSmall);
  }
  {
    SCOPED_TRACE("standard output and error one file (> f 2>&1)");
    const std::string path = dir.path() + "/both";
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    pid_t pid = launch(vorn({"files", "read", "box", "/cut"}), env(), {null_in, file, file});
    ::close(file);
    auto r = finish(pid, -1, -1);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 1);
    const std::string both = file_text(path);
    EXPECT_EQ(both, "the first half, Error: unexpected EOF\n") << "one offset for both streams";
  }
  {
    SCOPED_TRACE("standard output a pipe read slowly, to its end");
    Pipe out, err;
    pid_t pid = launch(vorn({"files", "read", "box", "/big"}), env(), {null_in, out.write, err.write});
    out.close_write();
    err.close_write();
    auto r = finish(pid, out.read, err.read, /*slow=*/true);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.size(), big_.size());
    EXPECT_TRUE(r.out == big_) << "the bytes differ from the file's";
  }
  ::close(null_in);
}

// The binary run as another user into a pipe of ours, which it may not open
// again through /proc (the way `runuser` or `sudo -u` hands one over): its
// writes go through the description it inherited without blocking on it.
class ForeignPipe : public StandardStreams {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the binary as another user";
    StandardStreams::SetUp();
    // Its home is ours; it only has to look into it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }

  // Whether the stranger can open the pipe's writing end again, which would
  // make these cases test the ordinary way instead.
  static bool stranger_can_reopen(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, kStranger) != 0 ||
          ::syscall(SYS_setuid, kStranger) != 0) {
        ::_exit(2);
      }
      ::_exit(::open(self.c_str(), O_WRONLY | O_NONBLOCK) >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return !WIFEXITED(status) || WEXITSTATUS(status) != 1;
  }
};

TEST_F(ForeignPipe, ASlowReaderGetsEveryByte) {
  Pipe out, err;
  ASSERT_FALSE(stranger_can_reopen(out.write));
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = launch(vorn({"files", "read", "box", "/big"}), env(), {null_in, out.write, err.write}, true);
  ::close(null_in);
  out.close_write();
  err.close_write();
  auto r = finish(pid, out.read, err.read, /*slow=*/true);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.size(), big_.size());
  EXPECT_TRUE(r.out == big_) << "the bytes differ from the file's";
}

// Nobody reads the pipe: the stream fills it and the next write waits for
// room. The first signal still ends the run at once with its status.
TEST_F(ForeignPipe, ASignalEndsARunBlockedOnAFullPipe) {
  fake::Reply endless;
  endless.headers = {{"Content-Type", "application/x-ndjson"}};
  endless.endless = R"({"id":1,"stdout":")" + std::string(4000, 'x') + R"(\n","type":"stdout"})" "\n";
  fake.route("GET", "/api/computers/box/service/logs", endless);
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    Pipe out, err;
    ASSERT_FALSE(stranger_can_reopen(out.write));
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid =
        launch(vorn({"service", "logs", "box", "--follow"}), env(), {null_in, out.write, err.write}, true);
    ::close(null_in);
    out.close_write();
    err.close_write();
    // Full once what it holds stops growing.
    int last = -1, still = 0;
    for (int i = 0; i < 1500 && still < 10; ++i) {
      std::this_thread::sleep_for(20ms);
      int queued = 0;
      ASSERT_EQ(::ioctl(out.read, FIONREAD, &queued), 0);
      still = queued > 0 && queued == last ? still + 1 : 0;
      last = queued;
    }
    ASSERT_GE(still, 10) << "the pipe never filled";
    ::kill(pid, signo);
    auto r = finish(pid, -1, err.read, false, 10s);
    EXPECT_FALSE(r.hung) << "still writing after the signal";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 128 + signo) << r.err;
    EXPECT_EQ(r.err, "Error: command interrupted\n");
  }
}

}  // namespace
}  // namespace vorn
