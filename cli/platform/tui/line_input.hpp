// A single-line text input: a prompt, the typed value with an editing cursor,
// and a ghost suggestion drawn after the value.
//
// The value and the cursor count code points. Only printable text goes in:
// control characters (C0, DEL, C1) are dropped from typed and pasted text, and
// a paste's CR, LF and tab become blanks, so a pasted line never submits itself
// and no echo of the value carries an escape sequence. Suggestions are held
// the same way.
//
// The widget draws no cursor of its own: its view reports the column where
// the terminal's cursor belongs, or none while the widget is blurred. A value
// wider than the widget scrolls so the cursor stays visible.
//
// Bindings: right, ctrl+f and left, ctrl+b move by a character; alt+right,
// ctrl+right, alt+f and alt+left, ctrl+left, alt+b by a word; alt+backspace and
// ctrl+w delete the word before the cursor; alt+delete, alt+d and ctrl+delete
// the word after it; ctrl+k deletes to the end and ctrl+u to the start;
// backspace and ctrl+h the character before the cursor, delete and ctrl+d the
// one under it; home, ctrl+a and end, ctrl+e go to the ends; ctrl+n and ctrl+p
// select the next and previous matching suggestion; tab accepts the current
// one. ctrl+v does nothing: pastes arrive bracketed, as paste keys. A terminal
// sends ctrl+backspace as ctrl+h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/style/style.hpp"
#include "platform/tui/keys.hpp"

namespace vorn::tui {

struct LineInputStyles {
  style::Style prompt;
  style::Style text;
  style::Style placeholder;
  style::Style ghost;
  std::string cursor_color;  // "#RRGGBB" for the terminal's cursor, or empty
};

struct LineView {
  std::string text;           // one line, styled
  std::optional<int> column;  // the cursor's column in cells; none when blurred
};

class LineInput {
 public:
  void set_prompt(std::string prompt);
  const std::string& prompt() const { return prompt_; }
  void set_styles(LineInputStyles styles) { styles_ = std::move(styles); }
  const LineInputStyles& styles() const { return styles_; }
  void set_placeholder(std::string placeholder);

  // The cells the value (and its ghost) may take after the prompt, at least 1.
  void set_width(int cells);
  int width() const { return width_; }

  // The value, filtered as typed text is; the cursor goes to its end.
  void set_value(std::string_view value);
  std::string value() const;
  bool empty() const { return value_.empty(); }
  std::size_t length() const { return value_.size(); }
  std::size_t cursor() const { return cursor_; }
  // Held to the value's length.
  void set_cursor(std::size_t position);
  // An empty value with the cursor at 0 (the suggestion matches follow).
  void reset() { set_value(""); }

  void focus() { focused_ = true; }
  void blur() { focused_ = false; }
  bool focused() const { return focused_; }

  // The list the matches are drawn from, in its order.
  void set_suggestions(std::vector<std::string> suggestions);
  const std::vector<std::string>& suggestions() const { return suggestions_; }
  // Whether the ghost is drawn and tab accepts it.
  void set_show_suggestions(bool show) { show_suggestions_ = show; }
  bool show_suggestions() const { return show_suggestions_; }
  // The suggestions that begin with the value, compared in lower case per code
  // point, in the list's order; none for an empty value.
  std::vector<std::string> matched_suggestions() const;
  // The selected match; the first until ctrl+n or ctrl+p, and the first again
  // whenever the matches change.
  std::optional<std::string> current_suggestion() const;
  std::size_t current_suggestion_index() const { return current_; }
  void next_suggestion();
  void previous_suggestion();
  // Appends the rest of the current match (the typed part keeps its own case)
  // and puts the cursor at the end; false when there is no match to accept.
  bool accept_suggestion();

  // One key, by the bindings above; ignored while blurred.
  void update(const Key& key);

  LineView view() const;

 private:
  void insert(std::u32string_view text);
  void erase(std::size_t from, std::size_t to);
  void changed();
  void fit();
  std::size_t word_left() const;
  std::size_t word_right() const;

  std::string prompt_;
  LineInputStyles styles_;
  std::u32string placeholder_;
  int width_ = 80;  // until the owner knows the terminal's
  std::u32string value_;
  std::size_t cursor_ = 0;
  std::size_t offset_ = 0;  // the first code point drawn
  bool focused_ = true;

  std::vector<std::string> suggestions_;
  std::vector<std::u32string> suggestion_points_;
  std::vector<std::u32string> suggestion_lower_;
  bool show_suggestions_ = true;
  std::vector<std::size_t> matches_;  // indices into suggestions_
  std::size_t current_ = 0;           // index into matches_
};

}  // namespace vorn::tui
