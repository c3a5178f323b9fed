// integrate github with the real binary: what only a process shows, the
// browser helper it starts from the search path and the status a signal leaves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "support/process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInstallURL = "https://github.example/apps/vorn/installations/new?state=s1&target=org";
const std::string kStart = R"({"type":"authorization_required","install_url":")" + std::string(kInstallURL) +
                           R"(","session_id":7,"expires_at":"2025-01-31T09:15:00Z"})"
                           "\n";

class IntegrateGithub : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.route("POST", "/api/github/connect",
               fake::Reply::json(200, R"({"install_url":")" + std::string(kInstallURL) +
                                          R"(","session_id":7,"expires_at":"2025-01-31T09:15:00Z"})"));
  }

  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> e = {{"HOME", dir.path()},
                                            {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                            {"VORN_BASE_URL", fake.base_url()},
                                            {"VORN_API_KEY", "vk_test"},
                                            {"PATH", "/usr/bin:/bin"}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {testing::vorn_binary()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  fake::FakeService fake;
  testing::TempDir dir;
};

TEST_F(IntegrateGithub, AnInterruptedWaitEndsWith130) {
  struct Case {
    std::vector<std::string> args;
    int session;
    std::string out;
  } cases[] = {
      {{"integrate", "github", "--json"}, 7,
       kStart + R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})"
                "\n"},
      {{"integrate", "github", "--no-open"}, 8, "Connect GitHub: " + std::string(kInstallURL) + "\n"},
  };
  for (const auto& c : cases) {
    // A session of its own per run, so the wait below sees this run's poll.
    const std::string poll = "/api/github/connect/" + std::to_string(c.session);
    fake.route("POST", "/api/github/connect",
               fake::Reply::json(200, R"({"install_url":")" + std::string(kInstallURL) + R"(","session_id":)" +
                                          std::to_string(c.session) + R"(,"expires_at":"2025-01-31T09:15:00Z"})"));
    fake.route("GET", poll, fake::Reply::json(200, R"({"status":"pending"})"));
    testing::TempDir run_dir;
    testing::BackgroundProcess child(argv(c.args), env(), run_dir.path());
    ASSERT_TRUE(fake.wait_for("GET", poll, 10s));
    child.signal(SIGINT);
    auto r = child.finish();
    EXPECT_FALSE(r.hung) << "vorn did not end after the signal";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.session == 7) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// A stand-in browser helper first on the search path: it records its
// arguments, then writes one byte into a pipe the test holds open, so the test
// learns it ran without watching the clock.
class BrowserOpener : public IntegrateGithub {
 protected:
  void SetUp() override {
    IntegrateGithub::SetUp();
    fake.route("GET", "/api/github/connect/7",
               fake::Reply::json(200, R"({"installation":{"id":42,"github_account_login":"my-org"}})"));
    record_ = dir.path() + "/calls";
    fifo_ = dir.path() + "/ran";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // Open before any helper can run, so that a helper's own open never waits.
    ran_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ran_, 0);
    bin_ = dir.path() + "/bin";
    ASSERT_EQ(::mkdir(bin_.c_str(), 0700), 0);
    const std::string script = bin_ + "/xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> '" << record_ << "'\necho >> '" << record_
                          << "'\nprintf x > '" << fifo_ << "'\n";
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (ran_ >= 0) ::close(ran_);
  }

  testing::ProcessResult integrate(const std::vector<std::string>& flags,
                                   const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> args = {"integrate", "github"};
    args.insert(args.end(), flags.begin(), flags.end());
    testing::ProcessOptions options;
    options.env = env(extra);
    options.env["PATH"] = bin_ + ":/usr/bin:/bin";
    return testing::run_process(argv(args), options);
  }

  // Blocks until some helper has written its byte (false when none did within the limit).
  bool helper_ran() const {
    pollfd p{ran_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1 || (p.revents & POLLIN) == 0) return false;
    char byte = 0;
    return ::read(ran_, &byte, 1) == 1;
  }

  std::string calls() const {
    std::ifstream in(record_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string record_, fifo_, bin_;
  int ran_ = -1;
};

TEST_F(BrowserOpener, OnlyAPersonAtThisWorkstationGetsABrowser) {
  // Each run has an address of its own, so a helper names the run that started it.
  auto connect = [&](const std::string& url) {
    fake.route("POST", "/api/github/connect",
               fake::Reply::json(200, R"({"install_url":")" + url + R"(","session_id":7,"expires_at":"e"})"));
  };
  const std::string done = "\u2713 GitHub connected\n";
  // Never for JSON, with --no-open, or through the SSH gateway...
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    bool json;
  } refused[] = {
      {{"--json"}, {}, true},
      {{"--no-open"}, {}, false},
      {{}, {{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_ssh_abc"}}, false},
  };
  int run = 0;
  for (const auto& c : refused) {
    const std::string url = "https://github.example/install?run=" + std::to_string(++run) + "&x=1";
    connect(url);
    auto r = integrate(c.flags, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.json) {
      EXPECT_EQ(r.out, R"({"type":"authorization_required","install_url":")" + url +
                           R"(","session_id":7,"expires_at":"e"})"
                           "\n"
                           R"({"type":"complete","success":true,)"
                           R"("installation":{"github_account_login":"my-org","id":42}})"
                           "\n");
    } else {
      EXPECT_EQ(r.out, "Connect GitHub: " + url + "\n" + done);
    }
  }

  // ...and once, with the address as its one argument, otherwise. Ran last, it
  // also stands for the runs before: a helper one of them started would have
  // written its line long before this one.
  const std::string url = "https://github.example/install?run=last&x=1";
  connect(url);
  auto r = integrate({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Connect GitHub: " + url + "\n" + done);
  const std::string want = "1|" + url + "|\n";
  while (calls().find(want) == std::string::npos) ASSERT_TRUE(helper_ran()) << calls();
  EXPECT_EQ(calls(), want);
}

}  // namespace
}  // namespace vorn
