/*
 * Drives LineInput through a table of cases and two focused scenarios. Each table case builds a
 * fresh widget with the prompt "> ", its width and the same five suggestions, sets the value and
 * then the cursor, optionally blurs it, feeds the keys, and compares the value, the cursor, the
 * unstyled view text and the cursor column. The other tests check the match list, the show switch,
 * how suggestions are filtered, and how styles wrap the prompt and the ghost.
 */
#include "platform/tui/line_input.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::tui {
namespace {

using K = KeyKind;

// One key per byte of text, so it suits only ASCII; multi-byte characters are passed as a single
// Key::typed, as the cases beyond ASCII do.
std::vector<Key> typed(std::string_view text) {
  std::vector<Key> keys;
  for (char c : text) keys.push_back(Key::typed(std::string(1, c)));
  return keys;
}

// Joins key lists so a case can write typed text followed by named keys; a is taken by value and
// extended.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  std::string name;
  std::string value;
  std::size_t cursor;
  std::vector<Key> keys;
  std::string want_value;
  std::size_t want_cursor;
  std::string want_view;  // prompt, visible text and ghost, unstyled
  // The column counts the prompt's two cells: "ac" with the cursor at 1, after typing b, is "abc"
  // at 2, so the column is 4; none when blurred.
  std::optional<int> want_column;
  // Wider than any value in the table, so only the cases that set a width scroll.
  int width = 40;
  bool blurred = false;
};

TEST(LineInput, KeysToValueCursorAndView) {
  const Key ctrl_n = Key::control('n');
  const Key ctrl_p = Key::control('p');
  // With the value "c", four of the five suggestions match, in list order cd alpha, clear, create,
  // cd bravo. Four ctrl+n come back to the first and two ctrl+p land on create. Typing "d" after
  // three ctrl+n narrows the matches to the two cd entries and starts again from cd alpha.
  const std::vector<Case> cases = {
      {"typing inserts at the cursor", "ac", 1, typed("b"), "abc", 2, "> abc", 4},
      {"ctrl+w and alt+backspace delete the word before", "hello big world", 15,
       {Key::control('w'), Key::of(K::backspace, true)}, "hello ", 6, "> hello ", 8},
      {"alt+d deletes the word after", "hello world", 5, {Key::typed("d", true)}, "hello", 5, "> hello", 7},
      {"alt+delete and ctrl+delete delete words after", "a bb cc dd", 1,
       {Key::of(K::del, true), Key::of(K::ctrl_delete)}, "a dd", 1, "> a dd", 3},
      {"alt+f, ctrl+right and alt+right move a word right", "ab cd ef gh", 0,
       {Key::typed("f", true), Key::of(K::ctrl_right), Key::of(K::right, true)}, "ab cd ef gh", 8, "> ab cd ef gh", 10},
      {"alt+b, ctrl+left and alt+left move a word left", "ab cd ef gh", 11,
       {Key::typed("b", true), Key::of(K::ctrl_left), Key::of(K::left, true)}, "ab cd ef gh", 3, "> ab cd ef gh", 5},
      {"ctrl+a and home, ctrl+e and end", "abc", 1, {Key::control('a')}, "abc", 0, "> abc", 2},
      {"home", "abc", 2, {Key::of(K::home)}, "abc", 0, "> abc", 2},
      {"ctrl+e", "abc", 0, {Key::control('e')}, "abc", 3, "> abc", 5},
      {"end", "abc", 0, {Key::of(K::end)}, "abc", 3, "> abc", 5},
      {"left, ctrl+b, right and ctrl+f move a character", "abcd", 2,
       {Key::of(K::left), Key::control('b'), Key::of(K::left), Key::of(K::right), Key::control('f')}, "abcd", 2,
       "> abcd", 4},
      {"backspace and ctrl+h delete before the cursor", "abcd", 3, {Key::of(K::backspace), Key::control('h')}, "ad",
       1, "> ad", 3},
      {"delete and ctrl+d delete under the cursor", "abcd", 1, {Key::of(K::del), Key::control('d')}, "ad", 1, "> ad",
       3},
      {"ctrl+k deletes to the end, ctrl+u to the start", "abcdef", 4, {Key::control('k'), Key::of(K::left),
       Key::control('u')}, "d", 0, "> d", 2},
      {"ctrl+v does nothing", "ab", 2, {Key::control('v')}, "ab", 2, "> ab", 4},
      {"control characters never go in", "", 0,
       {Key::pasted("a\x01" "b\rc\nd\te\x1b" "f\xC2\x9B" "g"), Key::typed("\x07")}, "ab c d efg", 10, "> ab c d efg",
       12},
      {"a pasted answer does not submit itself", "", 0, {Key::pasted("rm alpha\ryes\r")}, "rm alpha yes ", 13,
       "> rm alpha yes ", 15},
      {"no ghost on an empty line", "", 0, {}, "", 0, "> ", 2},
      {"the ghost goes when the line is emptied", "", 0, typed("c") + std::vector{Key::of(K::backspace)}, "", 0, "> ",
       2},
      {"the first match in list order", "", 0, typed("c"), "c", 1, "> cd alpha", 3},
      {"matches ignore case", "", 0, typed("CR"), "CR", 2, "> CReate", 4},
      {"matches ignore case beyond ASCII", "", 0, {Key::typed("\xC3\x89")}, "\xC3\x89", 1, "> \xC3\x89t\xC3\xA9", 3},
      {"accepting keeps the typed case", "", 0, typed("CD B") + std::vector{Key::of(K::tab)}, "CD Bravo", 8,
       "> CD Bravo", 10},
      {"ctrl+n and ctrl+p walk the matches and wrap", "", 0, typed("c") + std::vector{ctrl_n, ctrl_n, ctrl_n, ctrl_n,
       ctrl_p, ctrl_p}, "c", 1, "> create", 3},
      {"changed matches start from the first again", "", 0, typed("c") + std::vector{ctrl_n, ctrl_n, ctrl_n} +
       typed("d"), "cd", 2, "> cd alpha", 4},
      {"tab accepts the selected match", "", 0, typed("c") + std::vector{ctrl_n, Key::of(K::tab)}, "clear", 5,
       "> clear", 7},
      {"the ghost follows the end of the text, not the cursor", "cr", 2, {Key::of(K::left)}, "cr", 1, "> create", 3},
      {"a long value scrolls to keep the cursor visible", "abcdefgh", 8, {}, "abcdefgh", 8, "> defgh", 7, 5},
      {"home scrolls back", "abcdefgh", 8, {Key::of(K::home)}, "abcdefgh", 0, "> abcde", 2, 5},
      {"moving left past the window scrolls", "abcdefgh", 8,
       {Key::of(K::left), Key::of(K::left), Key::of(K::left), Key::of(K::left), Key::of(K::left), Key::of(K::left)},
       "abcdefgh", 2, "> cdefg", 2, 5},
      {"deleting at the end shows the start again", "abcdefgh", 8,
       {Key::of(K::backspace), Key::of(K::backspace), Key::of(K::backspace)}, "abcde", 5, "> abcde", 7, 5},
      {"the ghost is cut to the width left", "", 0, typed("cr"), "cr", 2, "> creat", 4, 5},
      {"no ghost while the end is scrolled away", "crea", 4, {Key::of(K::home)}, "crea", 0, "> cre", 2, 3},
      {"wide characters count two cells", "\xE7\x95\x8C\xE7\x95\x8C\xE7\x95\x8C", 3, {}, "\xE7\x95\x8C\xE7\x95\x8C\xE7\x95\x8C",
       3, "> \xE7\x95\x8C\xE7\x95\x8C", 6, 5},
      {"blurred: keys ignored, no cursor", "ab", 2, typed("x") + std::vector{Key::of(K::backspace)}, "ab", 2, "> ab",
       std::nullopt, 40, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineInput in;
    in.set_prompt("> ");
    in.set_width(c.width);
    in.set_suggestions({"cd alpha", "clear", "create", "cd bravo", "\xC3\xA9t\xC3\xA9"});
    in.set_value(c.value);
    // The cursor is set after the value because set_value leaves it at the value's end.
    in.set_cursor(c.cursor);
    // Blurring before the keys lets the blurred case check that update ignores them.
    if (c.blurred) in.blur();
    for (const auto& k : c.keys) in.update(k);
    EXPECT_EQ(in.value(), c.want_value);
    EXPECT_EQ(in.cursor(), c.want_cursor);
    // With width 5 and "abcdefgh" at cursor 8, the window starts at d, so the text is "> defgh"
    // and the column is 2 + (8 - 3) = 7. Three wide characters at width 5 show only two (4 cells),
    // so the column is 2 + 4 = 6.
    auto view = in.view();
    EXPECT_EQ(view.text, c.want_view);
    EXPECT_EQ(view.column, c.want_column);
  }
}

TEST(LineInput, MatchesFollowTheListAndTheShowSwitch) {
  LineInput in;
  in.set_suggestions({"cd ", "clear", "cd alpha", "cd alpha"});
  // Upper-case C matches all four entries in list order, keeping the duplicate and the one with a
  // trailing blank.
  in.set_value("C");
  EXPECT_EQ(in.matched_suggestions(), (std::vector<std::string>{"cd ", "clear", "cd alpha", "cd alpha"}));
  // An empty value has no matches, so accept_suggestion reports false.
  in.set_value("");
  EXPECT_TRUE(in.matched_suggestions().empty());
  EXPECT_FALSE(in.accept_suggestion());

  in.set_value("cl");
  // With the switch off, the ghost is not drawn and acceptance is refused, even though clear still
  // matches.
  in.set_show_suggestions(false);
  EXPECT_EQ(in.view().text, "cl");
  EXPECT_FALSE(in.accept_suggestion());
  in.set_show_suggestions(true);
  EXPECT_EQ(in.view().text, "clear");

  // A suggestion is held as typed text is: nothing of an escape sequence is drawn.
  in.set_suggestions({"cd \x1b[31mred\tx"});
  in.set_value("c");
  EXPECT_EQ(in.view().text, "cd [31mred x");
}

TEST(LineInput, StylesWrapThePartsAndTheBlurredCursorIsGone) {
  LineInput in;
  in.set_prompt("vorn> ");
  // Only the prompt and ghost get styles; the default text style leaves the typed l without
  // escapes.
  in.set_styles({.prompt = {.bold = true}, .ghost = {.faint = true}});
  in.set_suggestions({"list"});
  in.set_value("l");
  EXPECT_EQ(in.view().text, "\x1b[1mvorn> \x1b[0ml\x1b[2mist\x1b[0m");
  // Six cells of "vorn> " plus one typed character; the style escapes take no cells.
  EXPECT_EQ(in.view().column, 7);
  in.set_placeholder("type here");
  // reset empties the value, so the placeholder is drawn in place of the value and the ghost.
  in.reset();
  EXPECT_EQ(in.view().text, "\x1b[1mvorn> \x1b[0mtype here");
}

}  // namespace
}  // namespace vorn::tui
