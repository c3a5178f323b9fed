// The service log stream with the real binary: a signal ends a held stream with
// the status the entry gives it, a closed standard output ends it at once, and
// every way out closes the stream's connection.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPath = "/api/computers/box/service/logs";

class ServiceLogsBinary : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path()},
            {"XDG_CONFIG_HOME", dir.path() + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_test"},
            {"TERM", "xterm"},
            {"PATH", "/usr/bin:/bin"}};
  }

  // One frame, then the stream stays open, as a service that is still running.
  void hold_after(std::string frame) {
    fake::Reply reply;
    reply.headers = {{"Content-Type", "application/x-ndjson"}};
    reply.chunks = {{std::move(frame)}};
    reply.hold_open = true;
    fake.route("GET", std::string(kPath), reply);
  }

  fake::FakeService fake;
  testing::TempDir dir;
};

TEST_F(ServiceLogsBinary, ASignalEndsAHeldStream) {
  const std::string frame = R"({"id":1,"stdout":"working\n","type":"stdout"})";
  struct Case {
    std::vector<std::string> args;
    int signo;
    int status;
    std::string first;  // shown before the signal is sent
    std::string last;   // what the output ends with
  } cases[] = {
      {{"service", "logs", "box", "--follow", "--json"}, SIGINT, 130, frame,
       R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})"
       "\r\n"},
      {{"service", "logs", "box", "--follow"}, SIGTERM, 143, "working", "Error: command interrupted\r\n"},
      {{"service", "logs", "box", "--follow"}, SIGINT, 130, "working", "Error: command interrupted\r\n"},
  };
  for (const auto& c : cases) {
    hold_after(frame + "\n");
    testing::PtyOptions options;
    options.env = env();
    std::vector<std::string> argv = {testing::vorn_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::PtyProcess proc(argv, options);
    ASSERT_TRUE(proc.wait_output(c.first, 10s)) << proc.output();
    proc.signal(c.signo);
    auto r = proc.wait(10s);
    EXPECT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(r.output.ends_with(c.last)) << r.output;
    EXPECT_TRUE(fake.wait_open_connections(0, 10s)) << "the stream's connection is closed";
  }
}

// Standard output a pipe nobody reads: the stream fills it and the next write
// cannot go on. The first signal still ends the run at once with its status,
// and what it would write after the signal is dropped, not waited on.
TEST_F(ServiceLogsBinary, ASignalEndsARunBlockedOnAFullPipe) {
  fake::Reply reply;
  reply.headers = {{"Content-Type", "application/x-ndjson"}};
  reply.endless = R"({"id":1,"stdout":")" + std::string(4000, 'x') + R"(\n","type":"stdout"})" "\n";
  fake.route("GET", std::string(kPath), reply);
  struct Case {
    int signo;
    bool json;
  } cases[] = {{SIGINT, false}, {SIGTERM, true}, {SIGHUP, false}};
  for (const auto& c : cases) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<std::string> argv = {testing::vorn_binary(), "service", "logs", "box", "--follow"};
    if (c.json) argv.push_back("--json");
    testing::TempDir out;
    testing::BackgroundProcess proc(argv, env(), out.path(), -1, pipe_fds[1]);
    ::close(pipe_fds[1]);
    // Full once what it holds stops growing.
    int last = -1, still = 0;
    for (int i = 0; i < 1500 && still < 10; ++i) {
      std::this_thread::sleep_for(20ms);
      int queued = 0;
      ASSERT_EQ(::ioctl(pipe_fds[0], FIONREAD, &queued), 0);
      still = queued > 0 && queued == last ? still + 1 : 0;
      last = queued;
    }
    ASSERT_GE(still, 10) << "the pipe never filled";
    ASSERT_TRUE(proc.running()) << proc.err();
    proc.signal(c.signo);
    auto r = proc.finish(5s);
    ::close(pipe_fds[0]);
    EXPECT_FALSE(r.hung) << "signal " << c.signo << ": still writing";
    EXPECT_EQ(r.signal, 0) << "signal " << c.signo;
    EXPECT_EQ(r.status, 128 + c.signo) << r.err;
    if (!c.json) {
      EXPECT_NE(r.err.find("command interrupted"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fake.wait_open_connections(0, 10s)) << "the stream's connection is closed";
  }
}

TEST_F(ServiceLogsBinary, AClosedStandardOutputEndsTheStream) {
  hold_after(R"({"id":1,"stdout":"working\n","type":"stdout"})"
             "\n");
  for (bool json : {false, true}) {
    std::vector<std::string> argv = {testing::vorn_binary(), "service", "logs", "box", "--follow"};
    if (json) argv.push_back("--json");
    testing::ProcessOptions options;
    options.env = env();
    options.close_stdout_early = true;
    auto r = testing::run_process(argv, options);
    EXPECT_EQ(r.signal, 0) << "a closed pipe is an error, not SIGPIPE";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("broken pipe"), std::string::npos) << r.err;
    EXPECT_TRUE(fake.wait_open_connections(0, 10s)) << "the stream's connection is closed";
  }
}

}  // namespace
}  // namespace vorn
