// exec and run with the real binary: the remote exit status becomes the process
// status, and a signal during a stream ends it with the interrupted frame.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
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

  std::map<std::string, std::string> env_map() const {
    std::map<std::string, std::string> env;
    for (const auto& e : env_list()) {
      auto eq = e.find('=');
      env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return env;
  }

  testing::ProcessResult vorn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing::vorn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions options;
    options.env = env_map();
    return testing::run_process(argv, options);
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

  testing::BackgroundProcess child({testing::vorn_binary(), "exec", "--json", "box", "--", "sleep", "100"}, env_map(),
                                   dir.path());

  // Both frames are out before the signal: each is written as its line arrives.
  const std::string frames = R"({"type":"pid","pid":7})"
                             "\n"
                             R"({"type":"stdout","stdout":"working"})"
                             "\n";
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (child.out() != frames && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  child.signal(SIGINT);

  auto r = child.finish();
  EXPECT_FALSE(r.hung) << "vorn did not end after the signal";
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            frames + R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})"
                     "\n");
}

// An input that stays open must not hold the command past a signal: the read of
// standard input ends with the context, and no request is sent.
TEST_F(ExecBinary, ASignalEndsAStdinThatNeverEnds) {
  for (int signo : {SIGINT, SIGTERM}) {
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    testing::BackgroundProcess child({testing::vorn_binary(), "exec", "--stdin", "box", "--", "cat"}, env_map(),
                                     dir.path(), in[0]);

    // Once the first bytes are taken from the pipe, vorn is reading its input
    // with the signal trap in place.
    ASSERT_EQ(::write(in[1], "partial", 7), 7);
    EXPECT_TRUE(testing::wait_pipe_drained(in[0], 10s));
    child.signal(signo);

    auto r = child.finish();
    ::close(in[0]);
    ::close(in[1]);
    EXPECT_FALSE(r.hung) << "vorn did not end after signal " << signo;
    EXPECT_EQ(r.status, 128 + signo);
    EXPECT_NE(r.err.find("command interrupted"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorn
