// logout with the real binary while another run holds the configuration lock:
// it waits for the lock and finishes once it is freed, and an interrupt ends the
// wait at once instead of after the lock's half-minute limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// Well short of the lock's 30-second wait: a child still running after this has
// ignored what it was waiting for.
constexpr int kGuardMs = 10'000;

class LogoutBinary : public ::testing::Test {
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
  void store_key() {
    std::ofstream(config_path()) << "{\n  \"base_url\": \"" << fake.base_url()
                                 << "\",\n  \"api_key\": \"vk_secret_stored\"\n}\n";
    fs::permissions(config_path(), fs::perms::owner_read | fs::perms::owner_write);
  }

  std::string file_text() const {
    std::ifstream in(config_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Starts `vorn logout <args>` and returns once it has read the configuration file.
  std::unique_ptr<testing::BackgroundProcess> start_logout(const std::vector<std::string>& args) {
    int watch = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, config_path().c_str(), IN_CLOSE_NOWRITE), 0);

    std::vector<std::string> argv = {testing::vorn_binary(), "logout"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<testing::BackgroundProcess>(
        argv,
        std::map<std::string, std::string>{
            {"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.path() + "/config"}, {"PATH", "/usr/bin:/bin"}},
        dir.path());

    pollfd ready{watch, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, kGuardMs), 1) << "the child never read its configuration";
    ::close(watch);
    return child;
  }

  fake::FakeService fake;
  testing::TempDir dir;
};

TEST_F(LogoutBinary, WaitsForAHeldLockAndFinishesOnceItIsFreed) {
  store_key();
  fs::create_directory(lock_path());
  auto child = start_logout({"--json"});

  EXPECT_TRUE(child->running()) << "logout finished while another run held the lock";
  EXPECT_TRUE(fake.requests().empty()) << "revoked before holding the lock";
  fs::remove(lock_path());

  auto r = child->finish(std::chrono::milliseconds(kGuardMs));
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

TEST_F(LogoutBinary, AnInterruptEndsTheLockWaitAndChangesNothing) {
  store_key();
  const std::string before = file_text();
  fs::create_directory(lock_path());
  auto child = start_logout({});

  child->signal(SIGINT);
  auto r = child->finish(std::chrono::milliseconds(kGuardMs));
  EXPECT_FALSE(r.hung) << "vorn logout did not end";
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: command interrupted\n");
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(fs::is_directory(lock_path())) << "the other run's lock is not ours to remove";
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorn
