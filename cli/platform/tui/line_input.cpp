/*
 * Keeps an editable single line as code points, with a cursor index and a horizontal scroll
 * offset, and turns decoded keys into edits and cursor moves. Every change to the value or the
 * suggestions calls changed(). changed() recomputes the case-insensitive prefix matches, then
 * calls fit(), which moves offset_ so the cursor stays inside a window of width_ cells. view()
 * renders the prompt, the visible slice and, when the value's end is on screen, the rest of the
 * current suggestion as ghost text, and reports the cursor's column when focused.
 */
#include "platform/tui/line_input.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace vorn::tui {

namespace {

// Printable code points of the text: CR, LF and tab become blanks, every other
// control character and every byte that is no UTF-8 is dropped.
std::u32string printable(std::string_view text) {
  // Decodes with utf8proc_iterate. For example, "a\tb" followed by a BEL byte becomes "a b": the
  // tab turns into a blank and the BEL is dropped. There are never more code points than input
  // bytes, which is why the output reserves text.size().
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(s + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (len <= 0) {
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(len);
    if (cp == '\r' || cp == '\n' || cp == '\t') {
      out.push_back(U' ');
    } else if (cp >= 0x20 && (cp < 0x7F || cp > 0x9F)) {
      out.push_back(static_cast<char32_t>(cp));
    }
  }
  return out;
}

std::string utf8(std::u32string_view points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t cp : points) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// Lowercases one code point for one, so the result is as long as the input. accept_suggestion
// relies on this when it takes a match's remainder from value_.size().
std::u32string lower(std::u32string_view points) {
  std::u32string out(points);
  for (auto& cp : out) cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  return out;
}

// Cells of one code point. Summed over a cluster this is never less than the
// cluster's width, so a window measured this way never overflows.
int cells(char32_t cp) { return std::clamp(utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)), 0, 2); }

// The end of the code points from `from` that fit in `width` cells.
std::size_t fitting_end(std::u32string_view points, std::size_t from, int width, int* used = nullptr) {
  // Adds code points greedily while the next one still fits. For "ab中文" from 0 in 5 cells, a and b
  // take 1 cell each and 中 takes 2, for a total of 4; 文 would make 6. The end is 3 and used is 4.
  int total = 0;
  std::size_t i = from;
  while (i < points.size() && total + cells(points[i]) <= width) total += cells(points[i++]);
  if (used != nullptr) *used = total;
  return i;
}

}  // namespace

void LineInput::set_prompt(std::string prompt) {
  prompt_ = utf8(printable(prompt));
}

void LineInput::set_placeholder(std::string placeholder) { placeholder_ = printable(placeholder); }

void LineInput::set_width(int cells) {
  width_ = std::max(1, cells);
  fit();
}

void LineInput::set_value(std::string_view value) {
  value_ = printable(value);
  cursor_ = value_.size();
  offset_ = 0;
  changed();
}

std::string LineInput::value() const { return utf8(value_); }

void LineInput::set_cursor(std::size_t position) {
  cursor_ = std::min(position, value_.size());
  fit();
}

void LineInput::set_suggestions(std::vector<std::string> suggestions) {
  // The three lists stay index-aligned: display text, code points for completion, and lowercase
  // code points for matching. matches_ holds indices into all three.
  suggestions_.clear();
  suggestion_points_.clear();
  suggestion_lower_.clear();
  for (const auto& s : suggestions) {
    auto points = printable(s);
    suggestions_.push_back(utf8(points));
    suggestion_lower_.push_back(lower(points));
    suggestion_points_.push_back(std::move(points));
  }
  // A new list is new matches even when their indices happen to be the same.
  matches_.clear();
  changed();
}

std::vector<std::string> LineInput::matched_suggestions() const {
  std::vector<std::string> out;
  out.reserve(matches_.size());
  for (auto i : matches_) out.push_back(suggestions_[i]);
  return out;
}

std::optional<std::string> LineInput::current_suggestion() const {
  if (matches_.empty()) return std::nullopt;
  return suggestions_[matches_[current_]];
}

void LineInput::next_suggestion() {
  if (!matches_.empty()) current_ = (current_ + 1) % matches_.size();
}

void LineInput::previous_suggestion() {
  // Adding size - 1 instead of subtracting 1 avoids unsigned wrap; with three matches, 0 goes to
  // 2.
  if (!matches_.empty()) current_ = (current_ + matches_.size() - 1) % matches_.size();
}

bool LineInput::accept_suggestion() {
  if (!show_suggestions_ || matches_.empty()) return false;
  const auto& match = suggestion_points_[matches_[current_]];
  // Appends only the part of the match past what was typed, so the typed case is kept: "Gi" with
  // the suggestion "github" becomes "Github". The match is at least as long as value_ because its
  // lowercase form starts with the lowercased value.
  value_ += match.substr(value_.size());
  cursor_ = value_.size();
  changed();
  return true;
}

void LineInput::insert(std::u32string_view text) {
  if (text.empty()) return;
  value_.insert(cursor_, text);
  cursor_ += text.size();
  changed();
}

void LineInput::erase(std::size_t from, std::size_t to) {
  if (from >= to) return;
  value_.erase(from, to - from);
  cursor_ = from;
  changed();
}

void LineInput::changed() {
  std::vector<std::size_t> matches;
  // An empty value matches nothing, so no suggestion shows before anything is typed.
  if (!value_.empty()) {
    const auto typed = lower(value_);
    for (std::size_t i = 0; i < suggestion_lower_.size(); ++i) {
      if (suggestion_lower_[i].starts_with(typed)) matches.push_back(i);
    }
  }
  // current_ returns to the first match only when the set of matches changes, so typing that keeps
  // the same matches also keeps the selection.
  if (matches != matches_) {
    matches_ = std::move(matches);
    current_ = 0;
  }
  fit();
}

void LineInput::fit() {
  cursor_ = std::min(cursor_, value_.size());
  offset_ = std::min(offset_, cursor_);
  // The cursor past the window's right edge: the window ends at the cursor.
  std::size_t start = cursor_;
  int used = 0;
  while (start > offset_ && used + cells(value_[start - 1]) <= width_) used += cells(value_[--start]);
  // Example with width_ 4, value "abcdef", cursor 6 and offset 0. The loop walks back over f, e, d
  // and c, using 4 cells and stopping at 2. offset_ becomes 2 and the window shows "cdef".
  if (start > offset_) {
    offset_ = start;
    return;
  }
  // Room left after the end (text deleted, or the widget widened): show more
  // of the start again.
  int tail = 0;
  // Example: value "abc" after a deletion, with offset 2 and cursor 3. The cursor already fits,
  // and the tail from offset 2 takes 1 cell, so the loop below pulls offset_ back over b and a to
  // 0. The spare cell lets a tail that runs past the window measure more than width_.
  fitting_end(value_, offset_, width_ + 1, &tail);
  while (offset_ > 0 && tail + cells(value_[offset_ - 1]) <= width_) tail += cells(value_[--offset_]);
}

// Skips the blanks left of the cursor, then the word before them. In "foo bar  " with the cursor
// at the end, it returns 4, the start of "bar". Only U' ' separates words; printable also turns
// tabs and newlines into that blank.
std::size_t LineInput::word_left() const {
  std::size_t i = cursor_;
  while (i > 0 && value_[i - 1] == U' ') --i;
  while (i > 0 && value_[i - 1] != U' ') --i;
  return i;
}

std::size_t LineInput::word_right() const {
  std::size_t i = cursor_;
  while (i < value_.size() && value_[i] == U' ') ++i;
  while (i < value_.size() && value_[i] != U' ') ++i;
  return i;
}

void LineInput::update(const Key& key) {
  if (!focused_) return;
  auto move = [&](std::size_t to) {
    cursor_ = to;
    fit();
  };
  // n is read before any change, and each branch uses it before it edits anything.
  const std::size_t n = value_.size();
  switch (key.kind) {
    case KeyKind::text:
      if (!key.alt) {
        insert(printable(key.text));
      } else if (key.text == "f") {
        move(word_right());
      } else if (key.text == "b") {
        move(word_left());
      } else if (key.text == "d") {
        erase(cursor_, word_right());
      }
      return;
    case KeyKind::paste: insert(printable(key.text)); return;
    case KeyKind::left: move(key.alt ? word_left() : (cursor_ > 0 ? cursor_ - 1 : 0)); return;
    case KeyKind::right: move(key.alt ? word_right() : std::min(cursor_ + 1, n)); return;
    case KeyKind::ctrl_left: move(word_left()); return;
    case KeyKind::ctrl_right: move(word_right()); return;
    case KeyKind::home: move(0); return;
    case KeyKind::end: move(n); return;
    case KeyKind::backspace:
      if (key.alt) {
        erase(word_left(), cursor_);
      } else if (cursor_ > 0) {
        erase(cursor_ - 1, cursor_);
      }
      return;
    case KeyKind::del:
      if (key.alt) {
        erase(cursor_, word_right());
      } else if (cursor_ < n) {
        erase(cursor_, cursor_ + 1);
      }
      return;
    case KeyKind::ctrl_delete: erase(cursor_, word_right()); return;
    case KeyKind::tab: accept_suggestion(); return;
    case KeyKind::ctrl:
      if (key.alt) return;
      switch (key.ctrl) {
        case 'a': move(0); return;
        case 'e': move(n); return;
        case 'b': move(cursor_ > 0 ? cursor_ - 1 : 0); return;
        case 'f': move(std::min(cursor_ + 1, n)); return;
        case 'h':
          if (cursor_ > 0) erase(cursor_ - 1, cursor_);
          return;
        case 'd':
          if (cursor_ < n) erase(cursor_, cursor_ + 1);
          return;
        case 'k': erase(cursor_, n); return;
        case 'u': erase(0, cursor_); return;
        case 'w': erase(word_left(), cursor_); return;
        case 'n': next_suggestion(); return;
        case 'p': previous_suggestion(); return;
        default: return;
      }
    default: return;
  }
}

LineView LineInput::view() const {
  LineView out;
  out.text = prompt_.empty() ? std::string() : styles_.prompt.render(prompt_);
  const int prompt_cells = style::display_width(prompt_);
  if (focused_) out.column = prompt_cells;
  if (value_.empty()) {
    if (!placeholder_.empty()) {
      out.text += styles_.placeholder.render(utf8(std::u32string_view(placeholder_).substr(0, fitting_end(placeholder_, 0, width_))));
    }
    return out;
  }
  int used = 0;
  const std::size_t end = fitting_end(value_, offset_, width_, &used);
  const std::u32string_view all(value_);
  const std::string before = utf8(all.substr(offset_, cursor_ - offset_));
  // std::max keeps the unsigned count from wrapping should end lie before the cursor.
  const std::string shown = before + utf8(all.substr(cursor_, std::max(end, cursor_) - cursor_));
  out.text += styles_.text.render(shown);
  if (focused_) out.column = prompt_cells + style::display_width(before);
  // Ghost text shows only when the value's last code point is on screen. It is the current match
  // past the typed length, passed to style::truncate with the width_ - used cells left. With
  // width_ 10, value "gi" (2 cells) and the match "github", the ghost "thub" gets 8 cells.
  if (show_suggestions_ && end == value_.size() && !matches_.empty()) {
    const auto& match = suggestion_points_[matches_[current_]];
    const std::string ghost = style::truncate(utf8(std::u32string_view(match).substr(value_.size())), width_ - used);
    if (!ghost.empty()) out.text += styles_.ghost.render(ghost);
  }
  return out;
}

}  // namespace vorn::tui
