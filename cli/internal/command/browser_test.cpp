#include "internal/command/browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn::command {
namespace {

using namespace std::chrono_literals;

TEST(Browser, OnlyHttpsAddressesAreHandedOn) {
  struct Case {
    std::string_view url;
    bool want;
  } cases[] = {
      {"https://github.com/apps/vorn/installations/new?state=abc", true},
      {"https://x.test", true},
      {"https://user@x.test/", true},
      {"http://x.test/", false},
      {"HTTPS://x.test/", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///path", false},
      {"https://x.test/a b", false},
      {"https://x.test/\n--help", false},
      {"-https://x.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_url_allowed(c.url), c.want) << c.url;
}

// A stand-in opener on PATH that records its arguments and standard streams.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    record_ = dir_ / "calls";
    auto script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$(readlink /proc/$$/fd/0)\" "
                             "\"$(readlink /proc/$$/fd/1)\" >> '"
                          << record_.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    std::string path = "relative-dir:" + dir_.string() + ":" + old_path_;
    ::setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // The recorded calls once `lines` of them are there (or after two seconds).
  std::string calls(int lines) const {
    std::string text;
    for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
      std::ifstream in(record_);
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
      if (std::count(text.begin(), text.end(), '\n') >= lines) break;
      std::this_thread::sleep_for(10ms);
    }
    return text;
  }

  std::filesystem::path dir_;
  std::filesystem::path record_;
  std::string old_path_;
};

TEST_F(FakeOpener, StartsTheOpenerWithTheUrlAsOneArgumentAndReapsIt) {
  open_browser("http://x.test/plain");
  open_browser("https://x.test/?q='a;b'&c=$(id)");
  EXPECT_EQ(calls(1), "1|https://x.test/?q='a;b'&c=$(id)|/dev/null|/dev/null\n");

  // The waiter collects the opener: no child is left behind, exited or not.
  bool children = true;
  for (auto end = std::chrono::steady_clock::now() + 2s; children && std::chrono::steady_clock::now() < end;) {
    siginfo_t info{};
    children = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    if (children) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(children);
}

TEST_F(FakeOpener, MissingOpenerIsSilent) {
  ::setenv("PATH", "/nonexistent", 1);
  open_browser("https://x.test/");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace vorn::command
