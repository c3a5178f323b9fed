/*
 * Tests the terminal Markdown renderer through its public functions only. display_width is checked
 * against strings of known cell counts. render_markdown output is stripped of escapes with
 * strip_escapes, then compared with expected lines or checked for width limits, box pieces and SGR
 * sequences. Helpers split output into lines or words, so layout and content are checked apart.
 * Odd inputs only have to render without error at several widths.
 */
#include "platform/markdown/markdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::markdown {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splits on line feeds, and a trailing line feed adds no empty last element: "a\n" gives {"a"},
// "a\n\nb" gives {"a", "", "b"}, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

// A failed render is reported with its error text and yields an empty string, so the caller's own
// checks fail instead of dereferencing an error.
std::string render(const std::string& md, std::size_t width = kDefaultWidth) {
  auto r = render_markdown(md, width);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : std::string();
}

// Words of a text with escapes and layout characters gone, to compare what was
// said with what was shown.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // Only spaces and line feeds end a word, and runs of them add no empty words, so where the
  // renderer wraps does not change the result.
  for (char c : strip_escapes(text)) {
    if (c == ' ' || c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

TEST(DisplayWidth, CountsTerminalCells) {
  struct Case {
    std::string text;
    std::size_t cells;
  };
  // Counts are cells on screen: the combining accent adds none, and the arrow, space and check
  // mark take one each, giving 3.
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"漢字", 4},                               // wide
      {"e\xcc\x81", 1},                          // e and a combining acute accent
      {"\x1b[1;38;2;0;175;255mab\x1b[0m", 2},    // SGR takes no cell
      {"\x1b]8;;https://x\x1b\\link\x1b]8;;\a", 4},  // OSC hyperlink
      {"\xff\xfe", 2},                           // not UTF-8: one cell a byte
      {"→ ✓", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.cells) << c.text;
}

TEST(RenderMarkdown, WrapsParagraphsAtTheWidthInCells) {
  std::string latin;
  while (latin.size() < 300) latin += "agents and people read this reference offline ";
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "漢字仮名交じり ";  // seven wide characters a word

  struct Case {
    const char* name;
    std::string text;
    std::size_t word_cells;  // the widest word, so a greedy fill leaves less than this free
  };
  const Case cases[] = {
      {"latin", latin, 9},
      {"wide", wide, 14},
      {"one long word", std::string(300, 'x'), 0},
  };
  // If a greedy fill stopped at a line of W cells, the next word and its space did not fit, so W +
  // word_cells + 1 > 88. For the single 300-x word, word_cells is 0, so some line must be exactly
  // 88 cells. That word must therefore be broken, and its words are not compared.
  for (const Case& c : cases) {
    std::string out = render(c.text);
    std::vector<std::string> lines = lines_of(out);
    ASSERT_GT(lines.size(), 2u) << c.name;
    std::size_t widest = 0;
    for (const std::string& l : lines) {
      EXPECT_LE(display_width(l), 88u) << c.name << ": " << l;
      widest = std::max(widest, display_width(l));
    }
    // Filled, not cut short: counting bytes instead of cells would leave the wide
    // lines far shorter, counting code points would make them overflow.
    EXPECT_GT(widest + c.word_cells + 1, 88u) << c.name;
    if (c.word_cells > 0) {
      EXPECT_EQ(words_of(out), words_of(c.text)) << c.name;
    }
  }
}

TEST(RenderMarkdown, HeadingsCarryBoldTrueColour) {
  for (const char* md : {"# Title words", "## Title words", "### Title words"}) {
    std::string out = render(md);
    EXPECT_THAT(out, StartsWith("\x1b[1;38;2;")) << md;
    EXPECT_THAT(strip_escapes(out), HasSubstr("Title words")) << md;
  }
  EXPECT_THAT(strip_escapes(render("## Title")), StartsWith("## Title"));
}

TEST(RenderMarkdown, FencedCodeIsKeptVerbatim) {
  // The line is about 126 cells, longer than 88, and holds runs of spaces, so it shows that fenced
  // code is neither wrapped nor respaced.
  std::string code_line = "vorn exec alpha --   sh -c 'for i in 1 2 3; do echo $i;   done' " + std::string(60, '#');
  std::string md = "Before.\n\n```sh\n" + code_line + "\n    indented   twice\n```\n\nAfter.\n";
  std::vector<std::string> lines = lines_of(strip_escapes(render(md)));
  // The expected line carries the two-space indent the renderer puts before code.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  " + code_line), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "      indented   twice"), lines.end());
  // ESC [ 2 ; is the faint SGR attribute followed by further parameters.
  EXPECT_THAT(render(md), HasSubstr("\x1b[2;"));  // faint
}

TEST(RenderMarkdown, TablesAreBoxDrawnAndFitTheWidth) {
  std::string md =
      "| Code | Status | Meaning |\n"
      "|---|---:|---|\n"
      "| `invalid_arguments` | 2 | a word or flag was wrong |\n"
      "| `api_error` | 1 | " + std::string(40, 'w') + " and a long explanation that cannot fit in one row of the table |\n";
  std::string out = strip_escapes(render(md));
  std::vector<std::string> lines = lines_of(out);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_THAT(lines.front(), StartsWith("┌"));
  EXPECT_THAT(lines[2], StartsWith("├"));
  EXPECT_THAT(lines.back(), StartsWith("└"));
  for (const char* piece : {"┬", "┐", "┼", "┤", "┴", "┘", "│ Code"}) EXPECT_THAT(out, HasSubstr(piece));
  for (const std::string& l : lines) {
    EXPECT_EQ(display_width(l), display_width(lines.front())) << l;
    EXPECT_LE(display_width(l), 88u) << l;
  }
  // A right-aligned column.
  EXPECT_THAT(out, HasSubstr("│      2 │"));
}

TEST(RenderMarkdown, ListsQuotesAndSpans) {
  struct Case {
    const char* md;
    std::vector<std::string> shown;  // lines after escapes are removed
  };
  const Case cases[] = {
      {"- one\n- two\n  - nested\n    1. deep", {"• one", "• two", "  ◦ nested", "    1. deep"}},
      {"3. third\n4. fourth", {"3. third", "4. fourth"}},
      {"> quoted\n> words", {"│ quoted words"}},
      {"Text with a [link](https://vorn.computer/docs).", {"Text with a link (https://vorn.computer/docs)."}},
      {"Use `&lt;` and &amp; here.", {"Use &lt; and & here."}},
      {"Lines read `name  type  size`.", {"Lines read name  type  size."}},
      {"---", {std::string() + "─"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = lines_of(strip_escapes(render(c.md)));
    // The rule spans the whole width, so it is checked by cell count, not against the
    // one-character entry in the table.
    if (std::string(c.md) == "---") {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(display_width(lines[0]), 88u);
      continue;
    }
    EXPECT_EQ(lines, c.shown) << c.md;
  }
  std::string spans = render("**strong** *em* `code` ~~gone~~");
  // In order: bold, italic, a 24-bit foreground and background pair for inline code, and
  // strikethrough.
  for (const char* sgr : {"\x1b[1m", "\x1b[3m", "\x1b[38;2;255;135;95;48;2;48;48;48m", "\x1b[9m"})
    EXPECT_THAT(spans, HasSubstr(sgr));
}

TEST(RenderMarkdown, LooseItemsAndBlocksAreSeparatedByBlankLines) {
  std::vector<std::string> lines = lines_of(strip_escapes(render("# A\n\nPara.\n\n- x\n\n- y\n")));
  // The heading shows with a space on each side; the blank lines separate blocks and the loose
  // list's items.
  EXPECT_EQ(lines, (std::vector<std::string>{" A ", "", "Para.", "", "• x", "", "• y"}));
}

TEST(RenderMarkdown, ToleratesOddInput) {
  const std::string cases[] = {
      "| a | b |\n|---|---|\n| only one |\n| x | y | z |\n",
      "- a\n  - b\n    - c\n      - d\n        > quoted `code\n",
      "**unclosed *emphasis `tick\n\n```\nno closing fence",
      "bad \xff\xfe utf-8 and a NUL \0 inside",
      "&#0; &#x110000; &#xZZ; &unknown; &amp;",
      "[empty]() ![alt](img.png) <https://vorn.computer> <b>html</b>",
  };
  for (const std::string& md : cases) {
    // Widths one and five are narrower than many words and table borders; only success is required
    // there.
    for (std::size_t width : {std::size_t{1}, std::size_t{5}, kDefaultWidth}) {
      auto r = render_markdown(md, width);
      EXPECT_TRUE(r.has_value()) << md;
    }
  }
}

TEST(RenderMarkdown, EmptyInput) {
  auto r = render_markdown("");
  ASSERT_TRUE(r.has_value());
  // Empty Markdown gives empty output, not a lone line feed.
  EXPECT_EQ(*r, "");
}

}  // namespace
}  // namespace vorn::markdown
