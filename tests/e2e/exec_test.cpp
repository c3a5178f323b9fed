// exec and run with the real binary: the remote exit status becomes the process
// status, and a signal during a stream ends it with the interrupted frame.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "support/process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

class ExecBinary : public ::testing::Test {
 protected:
  std::vector<std::string> env_list() const {
    return {"HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.path() + "/config", "VORN_BASE_URL=" + fake.base_url(),
            "VORN_API_KEY=vk_test", "PATH=/usr/bin:/bin"};
  }

  testing::ProcessResult vorn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing::vorn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions options;
    for (const auto& e : env_list()) {
      auto eq = e.find('=');
      options.env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return testing::run_process(argv, options);
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fake::FakeService fake;
  testing::TempDir dir;
};

TEST_F(ExecBinary, TheRemoteStatusIsTheProcessStatus) {
  struct Case {
    std::string exit_code;
    int status;
  } cases[] = {{"3", 3}, {"0", 0}, {"256", 1}, {"4294967296", 1}};
  for (const auto& c : cases) {
    fake::Reply stream;
    stream.chunks = {{R"({"type":"stdout","stdout":"out\n"})"
                      "\n"},
                     {R"({"type":"exit","exit_code":)" + c.exit_code + "}\n"}};
    fake.route("POST", "/api/computers/box/exec/stream", stream);
    fake.route("POST", "/api/computers/box/exec",
               fake::Reply::json(200, R"({"stdout":"out\n","stderr":"","exit_code":)" + c.exit_code + "}"));
    for (auto args : {std::vector<std::string>{"exec", "box", "--", "work"}, std::vector<std::string>{"run", "box", "work"}}) {
      auto r = vorn(args);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, c.status) << args[0] << " " << c.exit_code << " " << r.err;
      EXPECT_EQ(r.out, "out\n");
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(ExecBinary, AnInterruptedStreamEndsWithTheInterruptedFrame) {
  fake::Reply stream;
  stream.chunks = {{R"({"type":"pid","pid":7})"
                    "\n"},
                   {R"({"type":"stdout","stdout":"working"})"
                    "\n"}};
  stream.hold_open = true;
  fake.route("POST", "/api/computers/box/exec/stream", stream);

  std::string out_path = dir.path() + "/out", err_path = dir.path() + "/err";
  std::vector<std::string> argv = {testing::vorn_binary(), "exec", "--json", "box", "--", "sleep", "100"};
  std::vector<std::string> env = env_list();
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);

  // Both frames are out before the signal: each is written as its line arrives.
  const std::string frames = R"({"type":"pid","pid":7})"
                             "\n"
                             R"({"type":"stdout","stdout":"working"})"
                             "\n";
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (slurp(out_path) != frames && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ::kill(pid, SIGINT);

  int status = 0;
  deadline = std::chrono::steady_clock::now() + 10s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "vorn did not end after the signal";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(slurp(err_path), "");
  EXPECT_EQ(slurp(out_path),
            frames + R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})"
                     "\n");
}

// An input that stays open must not hold the command past a signal: the read of
// standard input ends with the context, and no request is sent.
TEST_F(ExecBinary, ASignalEndsAStdinThatNeverEnds) {
  for (int signo : {SIGINT, SIGTERM}) {
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::string err_path = dir.path() + "/err";
    std::vector<std::string> argv = {testing::vorn_binary(), "exec", "--stdin", "box", "--", "cat"};
    std::vector<std::string> env = env_list();
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);

    // Once the first bytes are taken from the pipe, vorn is reading its input
    // with the signal trap in place.
    ASSERT_EQ(::write(in[1], "partial", 7), 7);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int queued = 7;
    while (queued > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      ASSERT_EQ(::ioctl(in[0], FIONREAD, &queued), 0);
    }
    EXPECT_EQ(queued, 0);
    ::kill(pid, signo);

    int status = 0;
    deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "vorn did not end after signal " << signo;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::close(in[0]);
    ::close(in[1]);
    ASSERT_TRUE(WIFEXITED(status)) << signo;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signo);
    EXPECT_NE(slurp(err_path).find("command interrupted"), std::string::npos) << slurp(err_path);
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorn
