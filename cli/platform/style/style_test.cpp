#include "platform/style/style.hpp"

#include <gtest/gtest.h>

namespace vorn::style {
namespace {

TEST(Style, HexColours) {
  EXPECT_EQ(foreground("#22C55E"), "\x1b[38;2;34;197;94m");
  EXPECT_EQ(foreground("#ffd84d"), "\x1b[38;2;255;216;77m");
  EXPECT_EQ(background("#000000"), "\x1b[48;2;0;0;0m");
  for (std::string_view bad : {"", "22C55E", "#22C55", "#22C55E0", "#GG0000", "# 2C55E"}) {
    EXPECT_EQ(foreground(bad), "") << bad;
  }
}

TEST(Style, DisplayWidth) {
  struct Case {
    std::string_view text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本語", 6},
      {"e\u0301", 1},                                // a letter with a combining accent
      {"\x1b[1;38;2;1;2;3mab\x1b[0m", 2},           // escape sequences take no width
      {"\x1b]8;;https://x.test\x1b\\link\x1b]8;;\a", 4},  // a hyperlink counts its text only
      {"\U0001F1E9\U0001F1EA", 2},                   // a flag
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // one family emoji
      {"a\xff" "b", 3},                              // a malformed byte shows as one cell
      {"x\x1b[", 1},                                 // an unfinished sequence at the end
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(Style, EscapeLength) {
  struct Case {
    std::string_view text;
    std::size_t length;  // of the sequence at the text's start
  } cases[] = {
      {"\x1b[1;31mx", 7},                // a control sequence ends at its final byte
      {"\x1b]8;;u\ax", 7},               // OSC ended by BEL
      {"\x1b]8;;u\x1b\\x", 8},            // OSC ended by ESC backslash
      {"\x1bPq#0;2;0;0;0\x1b\\x", 15},     // DCS runs to its terminator, BEL or not
      {"\x1bP1\a2\x1b\\", 7},
      {"\x1b(Bx", 3},                     // intermediates, then a final byte
      {"\x1b" "7x", 2},
      {"\x1b", 1},                        // a lone ESC
      {"\x1b[12;3", 6},                   // unfinished: the rest of the text
      {"\x1b]0;title", 9},
      {"\x1b(", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_length(c.text, 0), c.length) << c.text.substr(1);
}

TEST(Style, Truncate) {
  struct Case {
    std::string_view text;
    int width;
    std::string_view want;
  } cases[] = {
      {"hello", 5, "hello"},
      {"hello world", 5, "hello"},
      {"日本語", 5, "日本"},  // a wide character never shows half
      {"日本語", 1, ""},
      {"abe\u0301x", 3, "abe\u0301"},  // the accent stays with its letter
      // Styles open at the cut get a reset; escape sequences are never split.
      {"\x1b[1mhello\x1b[0m world", 3, "\x1b[1mhel\x1b[0m"},
      {"\x1b[1mab\x1b[0mcdef", 3, "\x1b[1mab\x1b[0mc"},
      {"\x1b[38;2;1;2;3m日本語\x1b[0m", 3, "\x1b[38;2;1;2;3m日\x1b[0m"},
      {"\x1b[1mabc", 0, "\x1b[1m\x1b[0m"},
      // Text that fits comes back unchanged, trailing sequences included.
      {"\x1b[1mab\x1b[0m", 2, "\x1b[1mab\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate(c.text, c.width), c.want) << c.text << " / " << c.width;
    EXPECT_LE(display_width(truncate(c.text, c.width)), c.width);
  }
}

TEST(Style, RenderKeepsLayoutWithoutColour) {
  Style label{.foreground = "#146EF5", .bold = true, .width = 6};
  EXPECT_EQ(label.render("Web"), "\x1b[1m\x1b[38;2;20;110;245mWeb   \x1b[0m");
  EXPECT_EQ(label.layout_only().render("Web"), "Web   ");
  Style cell{.foreground = "#667085", .padding_right = 3};
  EXPECT_EQ(cell.render("a\nbb"), "\x1b[38;2;102;112;133ma   \x1b[0m\n\x1b[38;2;102;112;133mbb   \x1b[0m");
  EXPECT_EQ(Style{}.render("plain"), "plain");
  EXPECT_EQ(pad_right("日本", 6), "日本  ");
  EXPECT_EQ(pad_left("ab", 4), "  ab");
  EXPECT_EQ(pad_right("abcdef", 3), "abcdef");
}

TEST(Style, TableAlignsByDisplayWidth) {
  std::string bold_name = Style{.bold = true}.render("alpha");
  auto lines = table({{"NAME", "SIZE", "NOTE"}, {bold_name, "7", "ok"}, {"日本", "1024"}},
                     {.gap = 2, .align = {Align::left, Align::right}});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "NAME   SIZE  NOTE");
  EXPECT_EQ(lines[1], bold_name + "     7  ok");
  EXPECT_EQ(lines[2], "日本   1024");
}

}  // namespace
}  // namespace vorn::style
