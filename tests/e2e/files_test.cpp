// files with the real binary: a signal in the middle of a transfer ends it with
// 128 plus the signal, leaves local files as they were and nothing temporary
// behind, and the upload's producer thread is joined before the process exits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "archives/tar_builder.hpp"
#include "fake_service/fake_service.hpp"
#include "support/process.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has_entry_starting(const std::string& dir, std::string_view prefix) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// Waits, on inotify, until a name starting with `prefix` appears in `dir`;
// false when `limit` passed first.
bool wait_created(const std::string& dir, std::string_view prefix, std::chrono::milliseconds limit) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  bool found = ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0 && has_entry_starting(dir, prefix);
  auto deadline = std::chrono::steady_clock::now() + limit;
  alignas(struct inotify_event) char buf[4096];
  while (!found) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t at = 0; n > 0 && at < n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(buf + at);
      if (event->len > 0 && std::string_view(event->name).starts_with(prefix)) found = true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  ::close(fd);
  return found;
}

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    if (e.is_regular_file()) s << in.rdbuf();
    out[fs::relative(e.path(), root).string()] = (e.is_directory() ? "dir " : "file ") + s.str();
  }
  return out;
}

class FilesBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dest_ = dir.path() + "/dest";
    fs::create_directories(dest_ + "/existing");
    std::ofstream(dest_ + "/kept.txt") << "kept";
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path()},
            {"XDG_CONFIG_HOME", dir.path() + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_test"},
            {"PATH", "/usr/bin:/bin"}};
  }

  fake::FakeService fake;
  testing::TempDir dir;
  std::string dest_;
};

TEST_F(FilesBinary, SigtermDuringADownloadLeavesTheDestinationAsItWas) {
  // A first entry whose data never ends: vorn is writing it into its staging
  // directory when the signal comes.
  testing::TarBuilder tar;
  tar.file("big.bin", std::string(1 << 20, 'b'));
  fake.route("GET", "/api/computers/box/files/download",
             fake::Reply{.chunks = {{tar.entries().substr(0, 64 * 1024)}}, .hold_open = true});
  auto before = snapshot(dest_);

  testing::BackgroundProcess child({testing::vorn_binary(), "files", "download", "box", "/home/velkin/big", dest_},
                                   env(), dir.path());
  ASSERT_TRUE(wait_created(dest_, ".vorn-download-", 10s)) << child.err();
  child.signal(SIGTERM);

  auto r = child.finish();
  EXPECT_FALSE(r.hung) << "vorn did not end after the signal";
  EXPECT_EQ(r.status, 143);
  EXPECT_EQ(r.err, "Error: command interrupted\n");
  EXPECT_EQ(snapshot(dest_), before);
  EXPECT_FALSE(has_entry_starting(dest_, ".vorn-download-"));
}

TEST_F(FilesBinary, SigtermDuringAReadLeavesTheOutputAsItWas) {
  fake.route("GET", "/api/computers/box/files/read",
             fake::Reply{.chunks = {{std::string(64 * 1024, 'n')}}, .hold_open = true});
  auto before = snapshot(dest_);

  testing::BackgroundProcess child(
      {testing::vorn_binary(), "files", "read", "box", "/home/velkin/log", "-o", dest_ + "/kept.txt"}, env(),
      dir.path());
  ASSERT_TRUE(wait_created(dest_, ".vorn-read-", 10s)) << child.err();
  child.signal(SIGTERM);

  auto r = child.finish();
  EXPECT_FALSE(r.hung) << "vorn did not end after the signal";
  EXPECT_EQ(r.status, 143);
  EXPECT_EQ(snapshot(dest_), before);
}

// The service stops reading, so vorn's writes back up with the producer blocked
// on the pipe; Ctrl-C ends the request, the pipe and then the producer, which
// is joined before the exit (an unjoined thread would abort the process).
TEST_F(FilesBinary, SigintDuringAnUploadEndsItAndItsProducer) {
  const std::string big = dir.path() + "/big.bin";
  {
    std::ofstream(big, std::ios::binary);
  }
  fs::resize_file(big, std::uintmax_t{256} << 20);
  fake.route("PUT", "/api/computers/box/files/upload", fake::Reply::json(200, "{}"), fake::BodyRule::kStall);

  testing::BackgroundProcess child({testing::vorn_binary(), "files", "upload", "box", big, "/home/velkin"}, env(),
                                   dir.path());
  ASSERT_TRUE(fake.wait_for("PUT", "/api/computers/box/files/upload", 10s)) << child.err();
  child.signal(SIGINT);

  auto r = child.finish();
  EXPECT_FALSE(r.hung) << "vorn did not end after the signal";
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "Error: command interrupted\n");
}

}  // namespace
}  // namespace vorn
