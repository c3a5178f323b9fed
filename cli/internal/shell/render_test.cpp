/*
 * Checks what the shell draws: the wordmark rows and their narrow fallback, the hint texts and
 * their colours, the echo and input styles, and the live area during start-up, empty, with a list
 * and blurred. lines splits on line feeds so multi-line output compares row by row. kRows holds
 * the expected wordmark independently of the renderer.
 */
#include "internal/shell/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/style/style.hpp"

namespace vorn::shell {
namespace {

const std::vector<std::string> kRows = {
      "██╗   ██╗ ██████╗ ██████╗ ███╗   ██╗",
      "██║   ██║██╔═══██╗██╔══██╗████╗  ██║",
      "██║   ██║██║   ██║██████╔╝██╔██╗ ██║",
      "╚██╗ ██╔╝██║   ██║██╔══██╗██║╚██╗██║",
      " ╚████╔╝ ╚██████╔╝██║  ██║██║ ╚████║",
      "  ╚═══╝   ╚═════╝ ╚═╝  ╚═╝╚═╝  ╚═══╝",
      "                           COMPUTERS",
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    // With no line feed left, npos - start still takes the rest of the text.
    out.push_back(text.substr(start, nl - start));
    // A text without a line feed is one line; a final line feed would add an empty last line.
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(Brand, TheWordmarkFromFortyColumnsAndTheNameBelow) {
  // 40 is the first width with the wordmark, and wider terminals get the same rows.
  EXPECT_EQ(lines(brand(40, false)), kRows);
  EXPECT_EQ(lines(brand(200, false)), kRows);
  for (const auto& row : kRows) {
    EXPECT_EQ(style::display_width(row), 36) << row;
    EXPECT_NE(row.back(), ' ') << row;
  }
  EXPECT_EQ(brand(39, false), "Vorn Computers");
  // The fallback name takes the bold accent style.
  EXPECT_EQ(brand(39, true), "\x1b[1m\x1b[38;2;20;110;245mVorn Computers\x1b[0m");

  const auto coloured = lines(brand(40, true));
  ASSERT_EQ(coloured.size(), 7u);
  // Each row has its own colour and is closed with a reset; rows 0 and 6 check the first and last
  // colours.
  EXPECT_EQ(coloured[0], "\x1b[1m\x1b[38;2;167;139;250m" + kRows[0] + "\x1b[0m");
  EXPECT_EQ(coloured[6], "\x1b[1m\x1b[38;2;255;216;77m" + kRows[6] + "\x1b[0m");
}

TEST(Hint, PartsAndTheirStyles) {
  EXPECT_EQ(hint(false, false),
            "Start with  ls  \u00B7 enter  cd <computer>  \u00B7 complete  Tab  \u00B7 explain  help");
  EXPECT_EQ(hint(true, false), "Sign in  login --email <address>  \u00B7 sign up  signup --email <address>");
  const std::string coloured = hint(false, true);
  // Stripping the escapes gives back the plain hint, so colour adds only escapes.
  EXPECT_EQ(style::strip(coloured), hint(false, false));
  EXPECT_NE(coloured.find("\x1b[38;2;102;112;133mStart with  \x1b[0m\x1b[1m\x1b[38;2;20;110;245mls\x1b[0m"),
            std::string::npos);
}

TEST(Render, NoEscapeByteWithoutColour) {
  tui::LineInput input;
  input.set_prompt(std::string(kPrompt));
  input.set_styles(input_styles(false));
  input.set_suggestions({"cd alpha", "clear"});
  input.set_value("c");
  CompletionState completion{.candidates = {"cd alpha", "clear"}, .accepted = "c", .selected = 0, .visible = true};
  // Both the start-up view and the normal view with a visible list are included, so each path is
  // checked for escape bytes.
  const std::vector<std::string> texts = {brand(40, false),
                                          brand(10, false),
                                          hint(false, false),
                                          hint(true, false),
                                          prompt_line(kPrompt, "rm alpha", false),
                                          live_view(true, input, completion, false, 80).text,
                                          live_view(false, input, completion, false, 80).text};
  for (const auto& t : texts) EXPECT_EQ(t.find('\x1b'), std::string::npos) << t;
  EXPECT_TRUE(input_styles(false).cursor_color.empty());
  EXPECT_FALSE(input_styles(false).prompt.has_attributes());
}

TEST(Render, EchoAndInputStyles) {
  EXPECT_EQ(prompt_line("vorn> ", "ls", false), "vorn> ls");
  EXPECT_EQ(prompt_line("vorn> ", "ls", true), "\x1b[1m\x1b[38;2;20;110;245mvorn> \x1b[0mls");
  auto s = input_styles(true);
  EXPECT_EQ(s.cursor_color, "#146EF5");
  EXPECT_EQ(s.prompt.render("p"), "\x1b[1m\x1b[38;2;20;110;245mp\x1b[0m");
  EXPECT_EQ(s.ghost.render("g"), "\x1b[38;2;102;112;133mg\x1b[0m");
  EXPECT_EQ(s.placeholder.render("g"), "\x1b[38;2;102;112;133mg\x1b[0m");
  EXPECT_FALSE(s.text.has_attributes());
}

TEST(LiveView, ConnectingThenTheLineWithItsListBelow) {
  tui::LineInput input;
  input.set_prompt(std::string(kPrompt));
  // 73 is 80 minus the 6-column prompt minus 1, as resize_input sets it.
  input.set_width(73);
  input.set_suggestions({"cd alpha", "clear"});
  CompletionState completion;

  auto connecting = live_view(true, input, completion, false, 80);
  EXPECT_EQ(connecting.text, "Connecting\u2026");
  EXPECT_FALSE(connecting.cursor);
  EXPECT_EQ(live_view(true, input, completion, true, 80).text, "\x1b[38;2;102;112;133mConnecting\u2026\x1b[0m");

  auto empty = live_view(false, input, completion, false, 80);
  EXPECT_EQ(empty.text, "vorn> ") << "no ghost on an empty line";
  ASSERT_TRUE(empty.cursor);
  // The cursor sits just after the 6-column prompt "vorn> ".
  EXPECT_EQ(empty.cursor->column, 6);

  input.set_value("c");
  completion = {.candidates = {"cd alpha", "clear"}, .accepted = "c", .selected = 1, .visible = true};
  auto listed = live_view(false, input, completion, false, 80);
  // The input's ghost completes "c" to "cd alpha" after the prompt; below it is the list, with
  // "clear" selected.
  EXPECT_EQ(listed.text, "vorn> cd alpha\n  cd alpha  > clear");
  ASSERT_TRUE(listed.cursor);
  EXPECT_EQ(listed.cursor->row, 0);
  // Column 7 is the prompt's 6 plus the one typed "c"; the ghost does not move the cursor.
  EXPECT_EQ(listed.cursor->column, 7);
  // At 12 columns "  cd alpha" and "> clear" no longer fit side by side, so the input line plus
  // two list rows make 3.
  EXPECT_EQ(lines(live_view(false, input, completion, false, 12).text).size(), 3u) << "the list wraps below the line";

  input.set_styles(input_styles(true));
  EXPECT_EQ(live_view(false, input, completion, true, 80).cursor->color, "#146EF5");
  input.blur();
  EXPECT_FALSE(live_view(false, input, completion, true, 80).cursor) << "no cursor while a cd is checked";
}

}  // namespace
}  // namespace vorn::shell
