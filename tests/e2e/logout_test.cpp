// logout with the real binary while another run holds the configuration lock:
// it waits for the lock and finishes once it is freed, and an interrupt ends the
// wait at once instead of after the lock's half-minute limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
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

  struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    std::string out_path, err_path;
  };

  // Starts `vorn logout <args>` and returns once it has read the configuration file.
  Child start_logout(const std::vector<std::string>& args) {
    int watch = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, config_path().c_str(), IN_CLOSE_NOWRITE), 0);

    Child child;
    child.out_path = dir.path() + "/out";
    child.err_path = dir.path() + "/err";
    std::vector<std::string> argv = {testing::vorn_binary(), "logout"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ExecVectors vectors(argv, {{"HOME", dir.path()},
                                        {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                        {"PATH", "/usr/bin:/bin"}});
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = ::posix_spawn(&child.pid, argv[0].c_str(), &fa, nullptr, vectors.args.data(), vectors.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
    child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
    if (child.pidfd < 0) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, nullptr, 0);
      throw std::runtime_error("pidfd_open");
    }

    pollfd ready{watch, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, kGuardMs), 1) << "the child never read its configuration";
    ::close(watch);
    return child;
  }

  static bool running(const Child& child) {
    pollfd ended{child.pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
  }

  // Waits for the child; one that outlives the guard is killed and fails the test.
  testing::ProcessResult finish(const Child& child) {
    pollfd ended{child.pidfd, POLLIN, 0};
    if (::poll(&ended, 1, kGuardMs) != 1) {
      ::kill(child.pid, SIGKILL);
      ADD_FAILURE() << "vorn logout did not end";
    }
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.pidfd);
    testing::ProcessResult result;
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    std::ifstream out(child.out_path), err(child.err_path);
    std::stringstream out_text, err_text;
    out_text << out.rdbuf();
    err_text << err.rdbuf();
    result.out = out_text.str();
    result.err = err_text.str();
    return result;
  }

  fake::FakeService fake;
  testing::TempDir dir;
};

TEST_F(LogoutBinary, WaitsForAHeldLockAndFinishesOnceItIsFreed) {
  store_key();
  fs::create_directory(lock_path());
  Child child = start_logout({"--json"});

  EXPECT_TRUE(running(child)) << "logout finished while another run held the lock";
  EXPECT_TRUE(fake.requests().empty()) << "revoked before holding the lock";
  fs::remove(lock_path());

  auto r = finish(child);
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
  Child child = start_logout({});

  ::kill(child.pid, SIGINT);
  auto r = finish(child);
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
