// The bytes that draw and erase an inline live area, kept apart from the loop
// so the arithmetic of rows can be tested without a terminal.
//
// A frame is drawn from the start of a line and erased by going back to its
// first row and clearing to the end of the screen. So the screen remembers
// the cells of each line it drew and where it left the cursor; a line takes
// max(1, ceil(cells / width)) rows. The rows are counted again for the width
// of the moment the frame is erased: a terminal that was narrowed has wrapped
// the old lines anew, and erasing by the old count would leave a copy behind.
#pragma once

#include <string>
#include <vector>

#include "platform/style/style.hpp"
#include "platform/tui/program.hpp"

namespace vorn::tui {

// The terminal's modes while the loop holds it, and their reset.
inline constexpr std::string_view kTakeModes = "\x1b[?2004h\x1b[5 q";
inline constexpr std::string_view kPasteOff = "\x1b[?2004l";
inline constexpr std::string_view kDefaultCursorShape = "\x1b[0 q";
inline constexpr std::string_view kResetCursorColor = "\x1b]112\x07";
using style::kHideCursor;
using style::kShowCursor;
inline constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

class Screen {
 public:
  // `columns` and `rows` are the terminal's size; 0 when unknown (no line is
  // taken to wrap, and nothing is cut).

  // Back to the first row of the last frame and the screen cleared from
  // there; "" when nothing is drawn.
  std::string erase(int columns);
  // The frame; call erase() first. A frame taller than the terminal loses
  // lines below the cursor's line, then above it, then the cursor's line is cut.
  std::string draw(const View& view, int columns, int rows);
  // From wherever a command left the cursor to the start of an empty line: a
  // line of blanks wraps only when the cursor was not at the start, as shells
  // do it, and a carriage return goes back.
  static std::string fresh_line(int columns);
  // The modes' reset, with the cursor colour put back when one was set.
  std::string release();
  // The screen was cleared under the frame: nothing to erase.
  void forget() { drawn_ = false; }
  bool drawn() const { return drawn_; }

 private:
  int rows_of(int cells, int columns) const;
  int cursor_row(int columns) const;

  bool drawn_ = false;
  std::vector<int> cells_;  // per line of the last frame
  int cursor_line_ = 0;
  int cursor_cells_ = 0;    // the cursor's column in cells, in its line
  bool cursor_hidden_ = false;
  std::string cursor_color_;
};

}  // namespace vorn::tui
