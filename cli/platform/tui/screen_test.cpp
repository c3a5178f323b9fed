#include "platform/tui/screen.hpp"

#include <gtest/gtest.h>

namespace vorn::tui {
namespace {

View line(std::string text, int column) { return View{std::move(text), Cursor{0, column, ""}}; }

TEST(Screen, ErasesFromTheFirstRowOfWhatItDrew) {
  Screen s;
  EXPECT_EQ(s.erase(20), "") << "nothing drawn, nothing erased";
  EXPECT_EQ(s.draw(line("> hello", 7), 20, 24), "> hello\r\x1b[7C");
  EXPECT_EQ(s.erase(20), "\r\x1b[J");
  EXPECT_EQ(s.erase(20), "");

  // A line longer than the terminal wraps: 30 cells in 20 columns take two
  // rows, and the cursor after them sits on the second.
  EXPECT_EQ(s.draw(line(std::string(30, 'x'), 30), 20, 24), std::string(30, 'x') + "\r\x1b[10C");
  EXPECT_EQ(s.erase(20), "\r\x1b[1A\x1b[J");

  // Exactly as wide as the terminal is still one row.
  s.draw(View{std::string(20, 'x'), std::nullopt}, 20, 24);
  EXPECT_EQ(s.erase(20), "\r\x1b[J");
}

TEST(Screen, CountsTheOldFrameAgainForTheWidthItIsErasedAt) {
  Screen s;
  s.draw(line(std::string(30, 'x'), 30), 40, 24);
  // Narrowed to 10 columns, the terminal wrapped the 30 cells into three rows.
  EXPECT_EQ(s.erase(10), "\r\x1b[2A\x1b[J");

  s.draw(View{"> ab\nc1  c2\nc3", Cursor{0, 4, ""}}, 40, 24);
  EXPECT_EQ(s.erase(40), "\r\x1b[J") << "the cursor was left on the first line";
}

TEST(Screen, PlacesTheCursorAboveTheLinesBelowIt) {
  Screen s;
  EXPECT_EQ(s.draw(View{"> ab\nc1  c2", Cursor{0, 4, ""}}, 40, 24), "> ab\nc1  c2\x1b[1A\r\x1b[4C");
}

TEST(Screen, CutsAFrameTallerThanTheTerminalKeepingTheCursorLine) {
  Screen s;
  EXPECT_EQ(s.draw(View{"prompt\none\ntwo\nthree", Cursor{0, 0, ""}}, 40, 2), "prompt\none\x1b[1A\r");
  s.erase(40);
  EXPECT_EQ(s.draw(View{"zero\none\nprompt", Cursor{2, 1, ""}}, 40, 2), "one\nprompt\r\x1b[1C");
  s.erase(40);
  // A single line longer than the whole screen keeps what fits.
  EXPECT_EQ(s.draw(View{std::string(50, 'y'), std::nullopt}, 10, 2), std::string(19, 'y') + "\x1b[?25l");
}

TEST(Screen, ShowsHidesAndColoursTheCursorOnlyOnChange) {
  Screen s;
  EXPECT_EQ(s.draw(View{"wait", std::nullopt}, 40, 24), "wait\x1b[?25l");
  s.erase(40);
  EXPECT_EQ(s.draw(View{"wait", std::nullopt}, 40, 24), "wait");
  s.erase(40);
  EXPECT_EQ(s.draw(View{"> ", Cursor{0, 2, "#146EF5"}}, 40, 24), "> \r\x1b[2C\x1b]12;#146EF5\x07\x1b[?25h");
  s.erase(40);
  EXPECT_EQ(s.draw(View{"> ", Cursor{0, 2, "#146EF5"}}, 40, 24), "> \r\x1b[2C");
  EXPECT_EQ(s.release(), "\x1b[?2004l\x1b[0 q\x1b]112\x07\x1b[?25h");
  EXPECT_EQ(s.release(), "\x1b[?2004l\x1b[0 q\x1b[?25h");
}

TEST(Screen, AFreshLineWrapsOnlyFromMidLine) {
  EXPECT_EQ(Screen::fresh_line(5), "     \r\x1b[K");
  EXPECT_EQ(Screen::fresh_line(0), "");
}

}  // namespace
}  // namespace vorn::tui
