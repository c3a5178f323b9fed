// The event loop on a real pseudo-terminal, through the toy program: what it
// writes, the terminal's mode while it runs and after, and its ways out.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/tui/screen.hpp"
#include "support/pty_process.hpp"

namespace vorn::tui {
namespace {

using namespace std::chrono_literals;

constexpr auto kMoment = 10s;  // only ever waited for on a loaded machine

class Loop : public ::testing::Test {
 protected:
  void start(unsigned short columns = 80) {
    testing::PtyOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}};
    options.columns = columns;
    toy.emplace(std::vector<std::string>{VORN_TUI_TOY}, options);
    ASSERT_TRUE(toy->wait_output("toy> ", kMoment)) << toy->output();
  }

  // Waits until the terminal's local mode is canonical (a cooked child reads)
  // or not (the loop holds it raw again).
  bool wait_canonical(bool canonical) {
    for (auto until = std::chrono::steady_clock::now() + kMoment; std::chrono::steady_clock::now() < until;) {
      if (((toy->attributes().c_lflag & ICANON) != 0) == canonical) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  static bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag;
  }

  // What the toy wrote once it ended, with its status; the mode checked.
  testing::PtyResult finish() {
    auto r = toy->wait(kMoment);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(same_mode(r.attributes, toy->initial_attributes())) << "the saved mode is back";
    return r;
  }

  static void expect_released(const std::string& output) {
    auto report = output.rfind("result:");
    ASSERT_NE(report, std::string::npos) << output;
    auto before = output.substr(0, report);
    for (auto seq : {kPasteOff, kDefaultCursorShape, kResetCursorColor, kShowCursor}) {
      auto at = before.rfind(seq);
      EXPECT_NE(at, std::string::npos) << "missing " << ::testing::PrintToString(std::string(seq));
      EXPECT_GT(at, before.rfind(kTakeModes)) << "the modes are reset after they were last set";
    }
  }

  std::optional<testing::PtyProcess> toy;
};

TEST_F(Loop, PrintsAboveThePromptAndQuitsWithTheTerminalRestored) {
  start();
  const std::string out = toy->output();
  EXPECT_NE(out.find(kTakeModes), std::string::npos) << "bracketed paste on, a blinking bar";
  EXPECT_EQ(toy->attributes().c_lflag & (ICANON | ECHO), 0u) << "raw input while the loop runs";
  EXPECT_NE(toy->attributes().c_oflag & OPOST, 0u) << "output processing kept";

  toy->type("print hello there\r");
  ASSERT_TRUE(toy->wait_output("hello there\r\n", kMoment)) << toy->output();
  toy->type("task\r");
  ASSERT_TRUE(toy->wait_output("task done\r\n", kMoment)) << toy->output();
  toy->type("quit\r");
  auto r = finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("result: ok"), std::string::npos) << r.output;
  expect_released(r.output);
  // The frame is erased before each printed block and drawn again after it.
  auto block = r.output.find("hello there");
  EXPECT_EQ(r.output.substr(block - 4, 4), "\r\x1b[J") << ::testing::PrintToString(r.output.substr(0, block));
}

TEST_F(Loop, CountsTheRowsOfALineThatWrapsAtTwentyColumns) {
  start(20);
  // 30 cells above the prompt take two rows at 20 columns, so the frame is
  // erased from two rows above the prompt's.
  toy->type("status " + std::string(30, 's') + "\r");
  ASSERT_TRUE(toy->wait_output(std::string(30, 's'), kMoment));
  const auto drawn = toy->output().size();
  toy->type("x");
  ASSERT_TRUE(toy->wait_output("toy> x", kMoment));
  EXPECT_NE(toy->output().find("\r\x1b[2A\x1b[J", drawn), std::string::npos)
      << ::testing::PrintToString(toy->output().substr(drawn));
  toy->type("\x04");
  EXPECT_EQ(finish().status, 0);
}

TEST_F(Loop, HandsTheTerminalToACommandCookedAndTakesItBackRaw) {
  start();
  toy->type("hand read x; echo \"got $x\"\r");
  ASSERT_TRUE(wait_canonical(true)) << "the saved mode is back while the command runs";
  toy->type("hello\r");
  ASSERT_TRUE(toy->wait_output("got hello", kMoment)) << toy->output();
  ASSERT_TRUE(toy->wait_output("[handed back 0]", kMoment)) << toy->output();
  EXPECT_TRUE(wait_canonical(false)) << "raw again after the hand-over";
  // The command read every byte of its line: none went to the loop.
  toy->type("quit\r");
  auto r = finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("toy> hello"), std::string::npos) << r.output;
  auto handed = r.output.find("toy> hand");
  ASSERT_NE(handed, std::string::npos);
  auto released = r.output.find(kPasteOff, handed);
  auto got = r.output.find("got hello", handed);
  EXPECT_LT(released, got) << "the modes are off before the command runs";
  EXPECT_NE(r.output.find(kTakeModes, got), std::string::npos) << "and on again after";
}

TEST_F(Loop, OutputWithoutALineEndKeepsItsLineAndThePromptStartsANewOne) {
  start();
  toy->type("hand printf hi\r");
  ASSERT_TRUE(toy->wait_output("[handed back 0]", kMoment)) << toy->output();
  const std::string out = toy->output();
  auto hi = out.find("hi", out.find("toy> hand printf hi") + 19);
  ASSERT_NE(hi, std::string::npos);
  // Straight after the command's bytes and the modes: blanks to the end of the
  // line, which wrap only because the cursor was not at its start, and a
  // carriage return.
  const std::string after = std::string(kTakeModes) + Screen::fresh_line(80);
  EXPECT_EQ(out.substr(hi + 2, after.size()), after) << ::testing::PrintToString(out.substr(hi));
  toy->type("quit\r");
  EXPECT_EQ(finish().status, 0);
}

TEST_F(Loop, ALargePasteIsOneEventOneEditAndOneFrame) {
  start();
  toy->type("mark\r");
  ASSERT_TRUE(toy->wait_output("marked\r\n", kMoment));
  toy->type("\x1b[200~" + std::string(64 * 1024, 'q') + "\x1b[201~");
  // Only a frame drawn after the whole paste shows its letters: raw input has no echo.
  ASSERT_TRUE(toy->wait_output(std::string(74, 'q'), kMoment));
  toy->type("\r");
  ASSERT_TRUE(toy->wait_output("toy> (65536 bytes)", kMoment));
  toy->type("\x04");
  auto r = finish();
  // Counted from the frame after "marked": the paste's frame and the Enter's.
  EXPECT_NE(r.output.find("pastes=1 edits=1 frames=3 length=65536"), std::string::npos)
      << r.output.substr(r.output.rfind("result"));
}

// A stray start marker whose end never comes: once no input came for the
// paste wait, what it gathered is the paste, and the keys after it (Enter,
// arrows, Ctrl-D) act again.
TEST_F(Loop, APasteThatNeverEndsGivesWayToTheKeysAfterIt) {
  start();
  toy->type("mark\r");
  ASSERT_TRUE(toy->wait_output("marked\r\n", kMoment));
  toy->type("\x1b[200~half");
  // Drawn only once the paste is handed out: raw input has no echo.
  ASSERT_TRUE(toy->wait_output("toy> half", kMoment)) << toy->output();
  toy->type("\x1b[DX\r");
  ASSERT_TRUE(toy->wait_output("toy> halXf\r\n", kMoment)) << toy->output();
  toy->type("\x04");
  auto r = finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("pastes=1 edits=2"), std::string::npos) << r.output.substr(r.output.rfind("result"));
}

TEST_F(Loop, TerminationSignalRestoresTheTerminalAndReportsTheCause) {
  start();
  toy->type("wait\r");
  toy->type("ab");
  ASSERT_TRUE(toy->wait_output("toy> ab", kMoment));
  toy->signal(SIGTERM);
  auto r = finish();
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_NE(r.output.find("result: received signal 15"), std::string::npos) << r.output;
  expect_released(r.output);
}

TEST_F(Loop, AnExceptionInTheModelIsAnErrorWithTheTerminalRestored) {
  start();
  toy->type("throw\r");
  auto r = finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("result: terminal UI: toy failure"), std::string::npos) << r.output;
  expect_released(r.output);
}

TEST(LoopInput, ANonTerminalInputFailsAtOnce) {
  struct Nothing final : Model {
    Command update(const Message&) override { return {}; }
    View view() const override { return {}; }
  } model;
  io::StringReader in("");
  io::StringWriter out;
  auto st = run(Context::background(), model, in, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "terminal UI: input is not a terminal");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace vorn::tui
