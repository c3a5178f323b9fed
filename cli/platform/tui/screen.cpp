/*
 * Turns a View into the bytes that draw it inline, and later into the bytes that erase it. draw()
 * records each line's width in cells and where it left the cursor. erase() uses those records to
 * climb back to the frame's first row, counting rows at the width it is given. release() undoes
 * the cursor's shape, colour and visibility and turns bracketed paste off.
 */
#include "platform/tui/screen.hpp"

#include <algorithm>

#include "platform/style/style.hpp"

namespace vorn::tui {

namespace {

// Always yields at least one line, and a trailing newline adds an empty one: "a\n" gives "a" and
// "".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (;;) {
    auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string csi(int n, char final) { return "\x1b[" + std::to_string(n) + final; }

}  // namespace

// An empty line or one exactly as wide as the terminal still takes one row; 30 cells at 20 columns
// take (30+19)/20 = 2.
int Screen::rows_of(int cells, int columns) const {
  if (columns <= 0 || cells <= columns) return 1;
  return (cells + columns - 1) / columns;
}

int Screen::cursor_row(int columns) const {
  int row = 0;
  for (int i = 0; i < cursor_line_; ++i) row += rows_of(cells_[static_cast<std::size_t>(i)], columns);
  const int own = rows_of(cells_[static_cast<std::size_t>(cursor_line_)], columns);
  // A cursor at cell 30 of a 30-cell line at 20 columns is on row 30/20 = 1. At cell 20 of a
  // 20-cell line the result is capped at own-1 = 0, because that line has only one row.
  return row + (columns > 0 ? std::min(cursor_cells_ / columns, own - 1) : 0);
}

std::string Screen::erase(int columns) {
  // The frame counts as gone from here on, so a second erase() writes nothing.
  if (!drawn_) return {};
  drawn_ = false;
  std::string s = "\r";
  if (int up = cursor_row(columns); up > 0) s += csi(up, 'A');
  s += "\x1b[J";
  return s;
}

std::string Screen::draw(const View& view, int columns, int rows) {
  std::vector<std::string> lines = split_lines(view.text);
  std::vector<int> cells;
  cells.reserve(lines.size());
  for (const auto& line : lines) cells.push_back(style::display_width(line));
  int line = view.cursor ? std::clamp(view.cursor->row, 0, static_cast<int>(lines.size()) - 1)
                         : static_cast<int>(lines.size()) - 1;
  // Without a cursor, the column is the end of the last line; cells is never empty, because
  // split_lines always yields a line.
  int column = view.cursor ? std::max(0, view.cursor->column) : cells.back();

  if (rows > 0 && columns > 0) {
    auto total = [&] {
      int sum = 0;
      for (int c : cells) sum += rows_of(c, columns);
      return sum;
    };
    int height = total();
    // Lines below the cursor's line are dropped first, so the cursor's line survives as long as
    // possible.
    while (height > rows && static_cast<int>(lines.size()) - 1 > line) {
      height -= rows_of(cells.back(), columns);
      lines.pop_back();
      cells.pop_back();
    }
    while (height > rows && line > 0) {
      height -= rows_of(cells.front(), columns);
      lines.erase(lines.begin());
      cells.erase(cells.begin());
      --line;
    }
    if (height > rows) {
      // One cell short of the full screen, so writing the last cell cannot scroll. With 10 columns
      // and 2 rows, 19 cells are kept.
      const int room = rows * columns - 1;
      auto& kept = lines[static_cast<std::size_t>(line)];
      kept = style::truncate(kept, room);
      cells[static_cast<std::size_t>(line)] = style::display_width(kept);
      column = std::min(column, room);
    }
  }

  std::string s;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) s += "\n";
    s += lines[i];
  }
  cells_ = std::move(cells);
  drawn_ = true;
  // The terminal's cursor is at the end of the last line now.
  cursor_line_ = static_cast<int>(cells_.size()) - 1;
  // end_row is where the text left the terminal's cursor. The view's cursor position is measured
  // from there.
  cursor_cells_ = cells_.back();
  const int end_row = cursor_row(columns);

  if (!view.cursor) {
    if (!cursor_hidden_) s += kHideCursor;
    cursor_hidden_ = true;
    return s;
  }
  cursor_line_ = line;
  cursor_cells_ = column;
  const int row = cursor_row(columns);
  int col = column;
  if (columns > 0) {
    int first = 0;
    for (int i = 0; i < cursor_line_; ++i) first += rows_of(cells_[static_cast<std::size_t>(i)], columns);
    // Cells before the cursor's own wrapped row are subtracted: cell 30 at 20 columns gives column
    // 10.
    col = std::min(column - (row - first) * columns, columns - 1);
  }
  if (end_row > row) s += csi(end_row - row, 'A');
  s += "\r";
  if (col > 0) s += csi(col, 'C');
  if (view.cursor->color != cursor_color_) {
    // An empty colour is set back to the terminal's default; any other colour is sent as OSC 12.
    s += view.cursor->color.empty() ? std::string(kResetCursorColor) : "\x1b]12;" + view.cursor->color + "\x07";
    cursor_color_ = view.cursor->color;
  }
  if (cursor_hidden_) s += kShowCursor;
  cursor_hidden_ = false;
  return s;
}

std::string Screen::fresh_line(int columns) {
  if (columns <= 0) return {};
  return std::string(static_cast<std::size_t>(columns), ' ') + "\r\x1b[K";
}

// The colour reset is sent only when a colour was set. Clearing it makes a second release() leave
// the reset out.
std::string Screen::release() {
  std::string s(kPasteOff);
  s += kDefaultCursorShape;
  if (!cursor_color_.empty()) s += kResetCursorColor;
  s += kShowCursor;
  cursor_color_.clear();
  cursor_hidden_ = false;
  return s;
}

}  // namespace vorn::tui
