/*
 * Tests for the command presentation helpers: the colour rule, elapsed and timestamp formatting,
 * the "Next" hint line, styled cells, line writing and writer width, and the live elapsed line.
 * Table-driven cases compare exact strings, escape sequences included, so any change to a palette
 * value or a layout shows up here. The ElapsedOnConsole fixture gives begin_elapsed a
 * file-descriptor writer on a Pty and uses drain() to read back what reached the terminal.
 * NarrowConsole repeats this at twenty columns.
 */
#include "internal/command/presentation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/console/testing_pty.hpp"
#include "platform/style/style.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;
using console::testing::Pty;

// Each case is checked two ways: through terminal_color_enabled with the flag and environment
// passed directly, and through color_enabled reading the same pair from Dependencies, so the two
// must agree. NO_COLOR turns colour off whatever its value, even empty. TERM is compared whole
// against "dumb", so "dumb-ish" keeps colour. Without a console there is no colour.
TEST(Presentation, ColourRule) {
  struct Case {
    bool console;
    Env env;
    bool want;
  } cases[] = {
      {true, {}, true},
      {true, {{"TERM", "xterm-256color"}}, true},
      {true, {{"NO_COLOR", ""}}, false},  // present, even empty, turns colour off
      {true, {{"NO_COLOR", "1"}}, false},
      {true, {{"TERM", "dumb"}}, false},
      {true, {{"TERM", "dumb-ish"}}, true},
      {false, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_color_enabled(c.console, c.env), c.want);
    Dependencies deps{.output_tty = c.console, .env = c.env};
    EXPECT_EQ(color_enabled(deps), c.want);
  }
  // Only error_tty is set, and color_enabled must still return false, so it reads output_tty and
  // ignores the error stream's flag.
  Dependencies error_only{.error_tty = true};
  EXPECT_FALSE(color_enabled(error_only)) << "the rule for standard output reads its own flag";
}

// The rows fix the rounding rules. 2960ms shows as 0:03.0, and 59970ms carries into the minute as
// 1:00.0. 3249ms rounds down and 3250ms rounds up, so halves go up. Minutes never wrap into hours:
// 125min+7s shows as 125:07.0. A negative duration shows as zero.
TEST(Presentation, FormatElapsedRoundsToTheNearestTenth) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  } cases[] = {
      {0ns, "0:00.0"},         {3200ms, "0:03.2"},   {2960ms, "0:03.0"}, {59970ms, "1:00.0"},
      {3249ms, "0:03.2"},      {3250ms, "0:03.3"},   {12min, "12:00.0"}, {125min + 7s, "125:07.0"},
      {-5s, "0:00.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.d), c.want) << c.d.count();
}

// Timestamps with a T separator and either Z or a numeric offset are shifted to UTC and cut to the
// minute. 11:05:59.999+02:00 becomes 09:05, so seconds are dropped, not rounded. 01:30+02:00 on 1
// March falls back to 28 February. 09:05-05:30 with a comma fraction becomes 14:35. An impossible
// date, a space for T, a missing offset or trailing text returns the input unchanged. Control
// bytes come back escaped.
TEST(Presentation, HumanTimestamp) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"2025-01-31T09:05:00Z", "2025-01-31 09:05 UTC"},
      {"2025-01-31T11:05:59.999+02:00", "2025-01-31 09:05 UTC"},  // two hours east: two hours earlier
      {"2025-03-01T01:30:00+02:00", "2025-02-28 23:30 UTC"},
      {"2025-01-31T09:05:00,5-05:30", "2025-01-31 14:35 UTC"},
      {"soon", "soon"},
      {"2025-02-30T00:00:00Z", "2025-02-30T00:00:00Z"},
      {"2025-01-31 09:05:00Z", "2025-01-31 09:05:00Z"},
      {"2025-01-31T09:05:00", "2025-01-31T09:05:00"},
      {"2025-01-31T09:05:00Zjunk", "2025-01-31T09:05:00Zjunk"},
      {"late\x1b[2J", "late\\x1b[2J"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_timestamp(c.in), c.want) << c.in;
}

// Only the first three of five commands appear, joined by " · " after "Next" and two spaces. An
// escape byte inside a command is printed as the text \x1b. With colour on, the label, each
// command and each separator get their own styled run, each ending in a reset.
TEST(Presentation, NextLineKeepsThreeCommands) {
  std::vector<std::string> five{"vorn a", "vorn b", "vorn c", "vorn d", "vorn e"};
  EXPECT_EQ(next_line(false, five), "Next  vorn a · vorn b · vorn c");
  EXPECT_EQ(next_line(false, {"vorn\x1b[1m"}), "Next  vorn\\x1b[1m");
  std::string coloured = next_line(true, {"vorn a", "vorn b"});
  EXPECT_EQ(coloured,
            "\x1b[1m\x1b[38;2;255;216;77mNext\x1b[0m  \x1b[38;2;20;110;245mvorn a\x1b[0m"
            "\x1b[38;2;102;112;133m · \x1b[0m\x1b[38;2;20;110;245mvorn b\x1b[0m");
}

TEST(Presentation, StyledKeepsLayoutWithoutColour) {
  // Bold, the palette blue and three columns of right padding. The blue appears below as the
  // 38;2;20;110;245 sequence.
  style::Style cell{.foreground = std::string(palette::kBlue), .bold = true, .padding_right = 3};
  // Without colour the escapes are dropped but padding_right is kept, so "alpha" still fills eight
  // columns. With colour the padding sits inside the styled run, before the reset.
  EXPECT_EQ(styled(false, cell, "alpha"), "alpha   ");
  EXPECT_EQ(styled(true, cell, "alpha"), "\x1b[1m\x1b[38;2;20;110;245malpha   \x1b[0m");
  EXPECT_FALSE(styled_style(false, cell).bold);
  EXPECT_EQ(styled_style(false, cell).padding_right, 3);
}

// Each line is written as given plus a newline: escape bytes pass through unescaped, and an empty
// line still produces "\n". With a FailingWriter, the writer's error text is returned unchanged.
TEST(Presentation, WriteHumanLinesStopsAtTheFirstFailure) {
  io::StringWriter out;
  ASSERT_TRUE(write_human_lines(out, {"\x1b[1mbold\x1b[0m", ""}).has_value());
  EXPECT_EQ(out.str(), "\x1b[1mbold\x1b[0m\n\n");
  io::FailingWriter broken("write: broken pipe");
  auto st = write_human_lines(broken, {"a", "b"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: broken pipe");
}

// A 20-column Pty reports 20. A Pty reporting 0 columns and a writer with no terminal both fall
// back to 80. output_width reads the width of deps.out.
TEST(Presentation, WriterWidth) {
  Pty narrow(20);
  Pty unknown(0);
  ASSERT_TRUE(narrow.ok() && unknown.ok());
  io::FdWriter narrow_writer(narrow.terminal());
  io::FdWriter unknown_writer(unknown.terminal());
  io::StringWriter string_writer;
  EXPECT_EQ(writer_width(narrow_writer), 20);
  EXPECT_EQ(writer_width(unknown_writer), 80);
  EXPECT_EQ(writer_width(string_writer), 80);
  Dependencies deps{.out = &narrow_writer};
  EXPECT_EQ(output_width(deps), 20);
}

// Counts non-overlapping matches, resuming each search just past the previous match.
int count(const std::string& s, std::string_view what) {
  int n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

// An elapsed line drawn on a pseudo-terminal that passes bytes through as
// written, so the test sees exactly what reached the console.
class ElapsedOnConsole : public ::testing::Test {
 protected:
  // err writes to the pty's terminal side. This depends on pty being declared before err, so the
  // pseudo-terminal is built first.
  explicit ElapsedOnConsole(int columns = 80) : pty(columns, false), err(pty.terminal()) {}
  // Wires err as the error stream and marks it a console, so only the environment varies between
  // tests.
  Dependencies deps(Env env) { return Dependencies{.err = &err, .error_tty = true, .env = std::move(env)}; }

  Pty pty;
  io::FdWriter err;
};

// The output must start by hiding the cursor and then redraw with carriage return plus clear-line
// on each tick; after 350ms at least three such draws are expected, the final one included.
// complete writes exactly one tick mark, one newline and one cursor-show. The second complete adds
// nothing.
TEST_F(ElapsedOnConsole, RedrawsAndEndsWithOneFinalLine) {
  ASSERT_TRUE(pty.ok());
  auto d = deps({{"TERM", "xterm-256color"}});
  {
    auto line = begin_elapsed("Creating alpha", true, d);
    ASSERT_TRUE(line.live());
    std::this_thread::sleep_for(350ms);
    line.complete("Created alpha", true);
    line.complete("again", false);  // a second completion draws nothing
  }
  std::string drawn = pty.drain();
  EXPECT_TRUE(drawn.starts_with("\x1b[?25l\r\x1b[2K")) << drawn;
  EXPECT_GE(count(drawn, "\r\x1b[2K"), 3) << "the running line is redrawn on every tick";
  EXPECT_EQ(count(drawn, "\n"), 1);
  EXPECT_EQ(count(drawn, "✓"), 1);
  EXPECT_EQ(count(drawn, "\x1b[?25h"), 1);
  ASSERT_TRUE(drawn.ends_with("\x1b[?25h\n"));
  // The final draw is whatever follows the last "\r\x1b[2K"; 5 is that sequence's length in bytes.
  std::string final = drawn.substr(drawn.rfind("\r\x1b[2K") + 5);
  EXPECT_TRUE(final.starts_with("\x1b[1m\x1b[38;2;34;197;94m✓\x1b[0m \x1b[38;2;102;112;133m0:0")) << final;
  // With styling stripped, the line reads: mark, elapsed time, two spaces, then the completion
  // text.
  EXPECT_THAT(style::strip(final), ::testing::MatchesRegex("✓ 0:0[0-9]\\.[0-9]  Created alpha\n"));

  // A line that goes away without complete() still ends: failure mark, cursor back.
  { auto line = begin_elapsed("Stopping alpha", true, d); }
  drawn = pty.drain();
  EXPECT_EQ(count(drawn, "\n"), 1);
  EXPECT_THAT(style::strip(drawn), ::testing::MatchesRegex(".*✗ 0:00\\.[0-9]  Stopping alpha\n")) << drawn;
  EXPECT_TRUE(drawn.ends_with("\x1b[?25h\n"));
}

// With TERM=dumb nothing is drawn while the line runs. Only the unstyled final line appears, with
// ✗ because complete got false, and the label's escape byte printed as text. This output is
// expected to end in "\r\n".
TEST_F(ElapsedOnConsole, DumbTerminalDrawsOnlyThePlainFinalLine) {
  ASSERT_TRUE(pty.ok());
  auto line = begin_raw_elapsed("Opening SSH to a\x1b[2Jb", deps({{"TERM", "dumb"}}));
  std::this_thread::sleep_for(250ms);
  line.complete("Opening SSH to a\x1b[2Jb", false);
  std::string drawn = pty.drain();
  EXPECT_THAT(drawn, ::testing::MatchesRegex("✗ 0:00\\.[0-9]  Opening SSH to a\\\\x1b\\[2Jb\r\n")) << drawn;
}

// Two ways to get a line that is not live: an error stream that is not a console, and
// begin_elapsed called with false. In both cases complete writes nothing, whether to the file or
// to the terminal.
TEST_F(ElapsedOnConsole, NothingWithoutAConsoleOrWhenDisabled) {
  ASSERT_TRUE(pty.ok());
  io::StringWriter file;
  Dependencies redirected{.err = &file, .error_tty = false, .env = {{"TERM", "xterm"}}};
  auto line = begin_elapsed("Starting", true, redirected);
  EXPECT_FALSE(line.live());
  line.complete("Started", true);
  EXPECT_EQ(file.str(), "");

  auto off = begin_elapsed("Starting", false, deps({}));
  EXPECT_FALSE(off.live());
  off.complete("Started", true);
  EXPECT_EQ(pty.drain(), "");
}

class NarrowConsole : public ElapsedOnConsole {
 protected:
  NarrowConsole() : ElapsedOnConsole(20) {}
};

// At 20 columns every draw, whether running or final, is cut to 19 display columns. The trailing
// cursor-show and newline are removed, then the output is split at each "\r\x1b[2K" and each piece
// measured. The final piece is "✓" (1), a space, "0:00.1" (6), two spaces and "Created a" (9),
// which makes 19.
TEST_F(NarrowConsole, CutsEveryDrawToOneColumnLessThanTheWidth) {
  ASSERT_TRUE(pty.ok());
  auto line = begin_elapsed("Creating a computer with a long name", true, deps({{"TERM", "xterm"}}));
  std::this_thread::sleep_for(150ms);
  line.complete("Created a computer with a long name", true);
  std::string drawn = pty.drain();
  ASSERT_TRUE(drawn.ends_with("\x1b[?25h\n"));
  drawn.resize(drawn.size() - std::string_view("\x1b[?25h\n").size());
  std::size_t draws = 0;
  for (std::size_t p = 0; (p = drawn.find("\r\x1b[2K", p)) != std::string::npos; p += 5) {
    auto end = drawn.find("\r\x1b[2K", p + 5);
    std::string one = drawn.substr(p + 5, end == std::string::npos ? std::string::npos : end - p - 5);
    EXPECT_EQ(style::display_width(one), 19) << one;
    ++draws;
  }
  EXPECT_GE(draws, 2u);
  EXPECT_TRUE(drawn.ends_with("\x1b[1mCreated a\x1b[0m")) << "the cut closes the open style";
}

}  // namespace
}  // namespace vorn::command
