// The real binary while another run holds the configuration lock: a change
// waits for the lock and goes ahead once it is freed, and a signal ends the wait
// at once instead of after the lock's half-minute limit, whether the wait is
// logout's own or that of a request whose stored session must be refreshed first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "support/process.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a run waits for a lock that is not stale before it gives up. The
// waits below are bounded by it: a child whose own wait ran out would still be
// running when it has passed since the child's start, so one that has ended by
// then ended because of what the test did.
constexpr std::chrono::milliseconds kLockWaitLimit = 30s;

// A signed-looking token whose claims ("{}") carry no expiry, which counts as
// long expired: a request needs a refresh, and so the lock, before it is sent.
constexpr const char* kExpiredToken = "x.e30.y";

class ConfigLockBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config_dir());
    fake.route("POST", "/api/auth/logout", fake::Reply::json(204, ""));
  }

  std::string config_dir() const { return dir.path() + "/config/velkin"; }
  std::string config_path() const { return config_dir() + "/config.json"; }
  std::string lock_path() const { return config_path() + ".lock"; }

  // The endpoint comes from the file, so the child reads the file on its way to
  // the lock (and has its signal trap in place by then).
  void store(const std::string& credential_member) {
    std::ofstream(config_path()) << "{\n  \"base_url\": \"" << fake.base_url() << "\",\n  " << credential_member
                                 << "\n}\n";
    fs::permissions(config_path(), fs::perms::owner_read | fs::perms::owner_write);
  }
  void store_key() { store("\"api_key\": \"vk_secret_stored\""); }
  void store_expired_session() {
    store(std::string("\"session\": {\n    \"access_token\": \"") + kExpiredToken +
          "\",\n    \"refresh_token\": \"rt_1\",\n    \"organization_id\": \"org_1\",\n"
          "    \"session_id\": \"s_1\"\n  }");
  }

  std::string file_text() const {
    std::ifstream in(config_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Starts `vorn <args>` and returns once it has read the configuration file
  // `reads` times, the last of them right before it goes to the lock.
  std::unique_ptr<testing::BackgroundProcess> start(const std::vector<std::string>& args, int reads = 1) {
    int watch = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    // Opens are watched as well only so that two reads in a row are two events
    // (identical events that follow each other are merged into one).
    EXPECT_GE(::inotify_add_watch(watch, config_path().c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);

    std::vector<std::string> argv = {testing::vorn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    started_ = Clock::now();
    auto child = std::make_unique<testing::BackgroundProcess>(
        argv,
        std::map<std::string, std::string>{
            {"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.path() + "/config"}, {"PATH", "/usr/bin:/bin"}},
        dir.path());

    for (int seen = 0; seen < reads;) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left().count())) != 1) {
        ADD_FAILURE() << "the child read its configuration " << seen << " of " << reads << " times";
        break;
      }
      alignas(inotify_event) char events[4096];
      ssize_t n = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_CLOSE_NOWRITE) != 0) ++seen;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::close(watch);
    return child;
  }

  // The time left of the lock's limit, counted from the child's start.
  std::chrono::milliseconds left() const {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(started_ + kLockWaitLimit - Clock::now());
    return std::max(rest, 0ms);
  }

  fake::FakeService fake;
  testing::TempDir dir;

 private:
  Clock::time_point started_;
};

TEST_F(ConfigLockBinary, LogoutWaitsForAHeldLockAndFinishesOnceItIsFreed) {
  store_key();
  fs::create_directory(lock_path());
  auto child = start({"logout", "--json"});

  EXPECT_TRUE(child->running()) << "logout finished while another run held the lock";
  EXPECT_TRUE(fake.requests().empty()) << "revoked before holding the lock";
  fs::remove(lock_path());

  auto r = child->finish(left());
  EXPECT_FALSE(r.hung) << "vorn logout did not end";
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"connection_closing":false,"credential_kind":"api_key","local_removed":true,"logged_out":true,)"
            R"("next_command":null,"remote_revoked":true,"success":true})"
            "\n");
  ASSERT_EQ(fake.count("POST", "/api/auth/logout"), 1u);
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer vk_secret_stored");
  EXPECT_EQ(file_text(), "{\n  \"base_url\": \"" + fake.base_url() + "\"\n}\n");
  EXPECT_FALSE(fs::exists(lock_path()));
}

TEST_F(ConfigLockBinary, AnInterruptEndsLogoutsLockWaitAndChangesNothing) {
  store_key();
  const std::string before = file_text();
  fs::create_directory(lock_path());
  auto child = start({"logout"});

  child->signal(SIGINT);
  auto r = child->finish(left());
  EXPECT_FALSE(r.hung) << "vorn logout did not end";
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: command interrupted\n");
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(fs::is_directory(lock_path())) << "the other run's lock is not ours to remove";
  EXPECT_TRUE(fake.requests().empty());
}

// The request's own route time-out (10 seconds for a list) runs only once the
// credential is ready, so it cannot end this wait: only the signal does.
TEST_F(ConfigLockBinary, ASignalEndsTheWaitOfARequestWhoseSessionNeedsARefresh) {
  store_expired_session();
  const std::string before = file_text();
  fs::create_directory(lock_path());
  struct Case {
    std::vector<std::string> args;
    int signal;
    int status;
    std::string err;
  } cases[] = {
      {{"list", "--json"}, SIGINT, 130, R"({"success":false,"code":"interrupted","error":"command interrupted"})" "\n"},
      {{"list"}, SIGTERM, 143, "Error: command interrupted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() == 1 ? "list" : "list --json");
    auto child = start(c.args, 2);
    child->signal(c.signal);
    auto r = child->finish(left());
    EXPECT_FALSE(r.hung) << "vorn list did not end";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(fs::is_directory(lock_path())) << "the other run's lock is not ours to remove";
  EXPECT_TRUE(fake.requests().empty()) << "neither a refresh nor the list was sent";
}

}  // namespace
}  // namespace vorn
