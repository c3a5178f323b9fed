// Terminal styling and the widths of what it draws.
//
// Colours are "#RRGGBB" texts turned into 24-bit SGR sequences; a Style bundles
// colours, bold, faint and the blanks that keep table cells aligned. Widths are
// counted in terminal cells per grapheme cluster (an accented letter is one
// cell, a CJK ideograph or an emoji two), and escape sequences count as nothing,
// so styled and plain text line up the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::style {

inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kFaint = "\x1b[2m";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";

// ESC[38;2;r;g;bm for "#RRGGBB" (either case); "" for any other text.
std::string foreground(std::string_view hex);
// ESC[48;2;r;g;bm, likewise.
std::string background(std::string_view hex);

struct Style {
  std::string foreground;  // "#RRGGBB", or empty for the terminal's own
  std::string background;
  bool bold = false;
  bool faint = false;
  int width = 0;          // blanks added after the text up to this many cells
  int padding_right = 0;  // blanks added after that

  // The text with the blanks of width and padding, inside the style's colours
  // and attributes (so a background covers the blanks too), then a reset. Each
  // line of a multi-line text is styled on its own. A style with no colour and
  // no attribute writes no escape sequence at all.
  std::string render(std::string_view text) const;

  // The same layout (width and right padding) without colours or attributes.
  Style layout_only() const;
  bool has_attributes() const { return !foreground.empty() || !background.empty() || bold || faint; }
};

// The width of the text in terminal cells.
int display_width(std::string_view text);

// Blanks appended (or prepended) until the text is `width` cells wide; text that
// is already as wide or wider is returned as it is.
std::string pad_right(std::string_view text, int width);
std::string pad_left(std::string_view text, int width);

// At most `width` cells of the text. Escape sequences are kept whole and never
// counted; a grapheme cluster that would pass the width is left out entirely;
// when something was cut and a style was still open, a reset is appended. Text
// that fits is returned unchanged.
std::string truncate(std::string_view text, int width);

// The length of the escape sequence that starts at text[i] (an ESC): a control
// sequence, a string (OSC, DCS, SOS, PM, APC) up to its terminator, or an escape
// with intermediates. An unfinished sequence runs to the end of the text, so it
// is never split.
std::size_t escape_length(std::string_view text, std::size_t i);

// The text without its escape sequences.
std::string strip(std::string_view text);

enum class Align { left, right };

struct TableOptions {
  int gap = 2;                // blanks between columns
  std::vector<Align> align;   // per column; missing entries are left-aligned
};

// Rows of cells as aligned lines: every column as wide as its widest cell, cells
// may be styled, and the last cell of a line gets no trailing blanks. Rows may
// have fewer cells than others.
std::vector<std::string> table(const std::vector<std::vector<std::string>>& rows, const TableOptions& options = {});

}  // namespace vorn::style
