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
#include <string_view>
#include <thread>
#include <utility>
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

// Everything queued in a pipe whose writers have all gone.
std::string drain(int read_fd) {
  ::fcntl(read_fd, F_SETFL, ::fcntl(read_fd, F_GETFL) | O_NONBLOCK);
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Standard output a pipe nobody reads: the stream fills it and the next write
// cannot go on. The first signal still ends the run at once with its status,
// and what it would write after the signal is dropped, not waited on; what the
// pipe did take is whole lines, in order, none cut where the wait was broken
// off. The records are of sizes that do not fill the pipe's pages evenly, so
// the room left when it fills ends inside one of them.
TEST_F(ServiceLogsBinary, ASignalEndsARunBlockedOnAFullPipe) {
  std::vector<std::string> texts, records;
  std::string stream;
  for (auto [letter, size] : {std::pair{'a', 3900}, std::pair{'b', 2000}, std::pair{'c', 2100}}) {
    texts.emplace_back(size, letter);
    records.push_back(R"({"id":1,"stdout":")" + texts.back() + R"(\n","type":"stdout"})");
    stream += records.back() + "\n";
  }
  fake::Reply reply;
  reply.headers = {{"Content-Type", "application/x-ndjson"}};
  reply.endless = stream;
  fake.route("GET", std::string(kPath), reply);
  const std::string interrupted =
      R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})";
  struct Case {
    int signo;
    bool json;
  } cases[] = {{SIGINT, false}, {SIGTERM, true}, {SIGHUP, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signo));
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
    const std::string delivered = drain(pipe_fds[0]);
    ::close(pipe_fds[0]);
    EXPECT_FALSE(r.hung) << "still writing";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 128 + c.signo) << r.err;

    const auto& lines = c.json ? records : texts;
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered.back(), '\n') << "the last line is cut";
    std::size_t count = 0;
    for (std::size_t at = 0, end; (end = delivered.find('\n', at)) != std::string::npos; at = end + 1, ++count) {
      const std::string_view got(delivered.data() + at, end - at);
      // The error record may still find room behind the records.
      const bool final_line = end + 1 == delivered.size();
      if (got == lines[count % lines.size()] || (c.json && final_line && got == interrupted)) continue;
      ADD_FAILURE() << "line " << count << " is not the whole record due there (" << got.size()
                    << " bytes): " << got.substr(0, 40) << "..." << got.substr(got.size() > 40 ? got.size() - 40 : 0);
      break;
    }
    EXPECT_GT(count, lines.size());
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
