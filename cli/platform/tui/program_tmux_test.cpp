// What a person sees of the live area: the toy program in a tmux pane, whose
// screen is read back as text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace vorn::tui {
namespace {

using namespace std::chrono_literals;

class TmuxToy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    auto r = tmux({"new-session", "-d", "-s", "t", "-x", "40", "-y", "12",
                   std::string(VORN_TUI_TOY) + "; echo \"[exit $?]\"; exec sleep 600"});
    ASSERT_EQ(r.status, 0) << r.err;
    started = true;
    wait_for(std::regex("toy>"));
  }
  void TearDown() override {
    if (started) (void)tmux({"kill-server"});
  }

  testing::ProcessResult tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path()}, {"TMUX_TMPDIR", dir.path()}, {"TERM", "xterm"}};
    return testing::run_process(argv, options);
  }

  std::string capture() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }

  std::string wait_for(const std::regex& pattern) {
    std::string pane;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      pane = capture();
      if (std::regex_search(pane, pattern)) return pane;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the pane never matched; it shows:\n" << pane;
    return pane;
  }

  void keys(std::vector<std::string> words) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), words.begin(), words.end());
    ASSERT_EQ(tmux(args).status, 0);
  }

  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  testing::TempDir dir;
  std::string socket = "vorn-tui-test-" + std::to_string(::getpid());
  bool started = false;
};

TEST_F(TmuxToy, NarrowingTheWindowLeavesNoStaleCopyOfTheLiveArea) {
  // A live area of a 30-cell status line over the prompt, then the window
  // narrowed to 20 columns: tmux wraps what is on the screen anew, and the next
  // frame must be erased from where the status line now starts: no copy of it
  // left above, and nothing printed before it erased.
  for (const char* line : {"print one", "print two", "print three"}) {
    keys({"-l", line});
    keys({"Enter"});
  }
  keys({"-l", "status " + std::string(30, 'S')});
  keys({"Enter"});
  keys({"-l", "abc"});
  wait_for(std::regex("S+\n(S+\n)?toy> abc"));
  ASSERT_EQ(tmux({"resize-window", "-t", "t", "-x", "20"}).status, 0);
  keys({"-l", "d"});
  std::string pane = wait_for(std::regex("toy> abcd"));
  EXPECT_EQ(count(pane, "toy>"), 1) << pane;
  EXPECT_EQ(count(pane, "S"), 30) << pane;
  EXPECT_TRUE(std::regex_search(pane, std::regex("three\nS{20}\nS{10}\ntoy> abcd"))) << pane;

  keys({"-l", "e"});
  pane = wait_for(std::regex("toy> abcde"));
  EXPECT_EQ(count(pane, "toy>"), 1) << pane;
  EXPECT_EQ(count(pane, "S"), 30) << pane;
}

TEST_F(TmuxToy, PrintedLinesStayAboveAndAHandOverKeepsItsUnfinishedLine) {
  keys({"-l", "print first"});
  keys({"Enter"});
  keys({"-l", "hand printf hi"});
  keys({"Enter"});
  std::string pane = wait_for(std::regex("\\[handed back 0\\]\ntoy>"));
  EXPECT_TRUE(std::regex_search(pane, std::regex("first\ntoy> hand printf hi\nhi\n\\[handed back 0\\]\ntoy>")))
      << pane;
  keys({"-l", "quit"});
  keys({"Enter"});
  pane = wait_for(std::regex("\\[exit 0\\]"));
  EXPECT_TRUE(std::regex_search(pane, std::regex("toy> quit\nresult: ok"))) << pane;
}

}  // namespace
}  // namespace vorn::tui
