/*
 * Checks the shell's Tab completion: how the suggestion lists are built and ordered, how
 * update_completion walks a CompletionState through accept, show, move, take and drop, and how
 * CompletionState::view lays out and styles the candidate list. The press helper stands in for the
 * update loop, so each test drives the state and the input together. The fixture loads the
 * signed-in list with two computers before every test.
 */
#include "internal/shell/completion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/style/style.hpp"

namespace vorn::shell {
namespace {

using tui::Key;
using tui::KeyKind;

// The empty route and the second "help" are here to show that the signed-in list drops both.
const std::vector<std::string> kRoutes = {"help", "create", "list", "", "connections", "completion", "help"};

// The update loop's part: a key completion leaves alone clears the state and
// goes to the input.
bool press(CompletionState& state, tui::LineInput& input, const Key& key) {
  if (update_completion(state, input, key)) return true;
  // Resetting before the input sees the key is what makes typing after a Tab forget the
  // candidates.
  state.reset();
  input.update(key);
  return false;
}

void type(CompletionState& state, tui::LineInput& input, std::string_view text) {
  // Each character goes through press as its own typed key, so typing also resets any completion
  // state.
  for (char c : text) press(state, input, Key::typed(std::string(1, c)));
}

class Completion : public ::testing::Test {
 protected:
  void SetUp() override { input.set_suggestions(signed_in_suggestions(kRoutes, {"alpha", "bravo"})); }
  tui::LineInput input;
  CompletionState state;
};

TEST_F(Completion, TheListsInTheirOrder) {
  // Builtins come first, then the routes not already among them (the empty one and the duplicate
  // "help" drop out), then one "cd <name>" per computer. Computers are not de-duplicated, so
  // "bravo" appears twice.
  EXPECT_EQ(signed_in_suggestions(kRoutes, {"alpha", "bravo", "bravo"}),
            (std::vector<std::string>{"ls", "cd ", "mkdir ", "stat ", "whoami", "help", "clear", "exit", "create",
                                      "list", "connections", "completion", "cd alpha", "cd bravo", "cd bravo"}));
  EXPECT_EQ(signed_out_suggestions(), (std::vector<std::string>{"signup ", "login ", "help", "completion ", "exit"}));
  // A service's name is drawn as safe text; a tab would be a cell of unknown width.
  EXPECT_EQ(computer_entry("ev\x1b[2Jil\tname\xC2\x9B"), "cd ev\\x1b[2Jil name\\x9b");
}

TEST_F(Completion, TabOnAnEmptyLineDoesNothing) {
  // A stale, hidden list: the Tab on an empty line must clear it and still consume the key.
  state = {.candidates = {"stale", "state"}, .accepted = "st", .selected = 1, .visible = false};
  EXPECT_TRUE(press(state, input, Key::of(KeyKind::tab)));
  EXPECT_EQ(input.value(), "");
  EXPECT_TRUE(state.candidates.empty());
  EXPECT_EQ(state.view(false, 80), "");
}

TEST_F(Completion, FirstTabAcceptsSecondShowsTheMatchesInListOrder) {
  type(state, input, "c");
  // The first Tab puts the first match in list order into the line. "cd " leads the list, so "c"
  // becomes "cd " and nothing is shown yet.
  EXPECT_TRUE(press(state, input, Key::of(KeyKind::tab)));
  EXPECT_EQ(input.value(), "cd ");
  EXPECT_FALSE(state.visible);
  EXPECT_EQ(state.view(false, 80), "");

  // The second Tab lists every suggestion starting with the text typed before the first Tab, "c",
  // not the accepted "cd ".
  EXPECT_TRUE(press(state, input, Key::of(KeyKind::tab)));
  EXPECT_TRUE(state.visible);
  EXPECT_EQ(state.candidates, (std::vector<std::string>{"cd ", "clear", "create", "connections", "completion",
                                                        "cd alpha", "cd bravo"}));
  // The selected cell carries "> " and the others two spaces; cells sit side by side while they
  // fit in 80 columns.
  EXPECT_EQ(state.view(false, 80), "> cd     clear    create    connections    completion    cd alpha    cd bravo");

  // Tab and down move forward, up back, all wrapping.
  press(state, input, Key::of(KeyKind::tab));
  EXPECT_EQ(state.selected, 1u);
  // There are 7 candidates. Tab moves 0 to 1, two ups go to 0 and then wrap to 6, down wraps back
  // to 0, and the next down lands on 1, "clear".
  press(state, input, Key::of(KeyKind::up));
  press(state, input, Key::of(KeyKind::up));
  EXPECT_EQ(state.selected, 6u);
  press(state, input, Key::of(KeyKind::down));
  EXPECT_EQ(state.selected, 0u);
  press(state, input, Key::of(KeyKind::down));

  // Enter takes the candidate into the line and does not submit it.
  EXPECT_TRUE(press(state, input, Key::of(KeyKind::enter)));
  EXPECT_EQ(input.value(), "clear");
  // The cursor ends after the taken text, and "clear" is 5 characters.
  EXPECT_EQ(input.cursor(), 5u);
  EXPECT_FALSE(state.visible);
  EXPECT_FALSE(press(state, input, Key::of(KeyKind::enter))) << "the second Enter submits";
}

TEST_F(Completion, EscDropsTheListAndArrowsWalkHistoryWhileHidden) {
  type(state, input, "c");
  press(state, input, Key::of(KeyKind::tab));
  // Called directly rather than through press, so the hidden state survives. With the list hidden,
  // arrows and Esc are not consumed and go on to history and the input.
  EXPECT_FALSE(update_completion(state, input, Key::of(KeyKind::up)));
  EXPECT_FALSE(update_completion(state, input, Key::of(KeyKind::esc)));
  // Because the state was kept, this Tab counts as a second Tab and shows the list.
  press(state, input, Key::of(KeyKind::tab));
  ASSERT_TRUE(state.visible);
  EXPECT_TRUE(press(state, input, Key::of(KeyKind::esc)));
  EXPECT_FALSE(state.visible);
  EXPECT_TRUE(state.candidates.empty());
  // Esc drops the list but keeps what the first Tab accepted.
  EXPECT_EQ(input.value(), "cd ");
}

TEST_F(Completion, OneMatchCompletesAndASecondTabShowsNothing) {
  type(state, input, "wh");
  press(state, input, Key::of(KeyKind::tab));
  EXPECT_EQ(input.value(), "whoami");
  // With only one match there is nothing to list, so the second Tab changes nothing.
  press(state, input, Key::of(KeyKind::tab));
  EXPECT_EQ(input.value(), "whoami");
  EXPECT_FALSE(state.visible);
  EXPECT_TRUE(state.candidates.empty());
}

TEST_F(Completion, TypingAfterTheFirstTabForgetsTheCandidates) {
  type(state, input, "c");
  press(state, input, Key::of(KeyKind::tab));
  // "cd " plus "b" is "cd b", whose only match is "cd bravo".
  type(state, input, "b");
  EXPECT_TRUE(state.candidates.empty());
  press(state, input, Key::of(KeyKind::tab));
  EXPECT_EQ(input.value(), "cd bravo");
  EXPECT_FALSE(state.visible);
}

TEST(CompletionView, PacksCandidatesIntoTheWidth) {
  CompletionState state{.candidates = {"aaaa", "bbbb", "cccc"}, .accepted = "", .selected = 0, .visible = true};
  // Cells are "> aaaa" or "  bbbb", six columns each, with two spaces between. Two cells make 14
  // columns and fit in 20; a third would make 22, so it starts a new row.
  EXPECT_EQ(state.view(false, 20), "> aaaa    bbbb\n  cccc");
  EXPECT_EQ(state.view(false, 12), "> aaaa\n  bbbb\n  cccc");
  EXPECT_EQ(state.view(false, 0), "> aaaa\n  bbbb\n  cccc") << "a width below the margin still gives a line each";

  state.candidates = {"x", "a-candidate-wider-than-the-terminal", "y"};
  state.selected = 1;
  // A cell wider than the width is not cut; it just gets a row to itself.
  EXPECT_EQ(state.view(false, 10), "  x\n> a-candidate-wider-than-the-terminal\n  y");

  // Colour: measured as drawn, without the escape sequences.
  state.candidates = {"aaaa", "bbbb", "cccc"};
  state.selected = 0;
  const std::string coloured = state.view(true, 20);
  // With colour the selected cell is padded by a space on each side and has no marker, and the
  // others have no indent. That gives 6 + 2 + 4 + 2 + 4 = 18 columns.
  EXPECT_EQ(style::strip(coloured), " aaaa   bbbb  cccc");
  // 18 columns fit in 20 but not in 19, so a row must stay narrower than the width; the wrapped
  // row starts without an indent.
  EXPECT_EQ(style::strip(state.view(true, 19)), " aaaa   bbbb\ncccc");
}

TEST(CompletionView, CandidateStyles) {
  EXPECT_EQ(completion_candidate("list", true, false), "> list");
  EXPECT_EQ(completion_candidate("list", false, false), "  list");
  // Coloured, the selected cell is bold with its own foreground and background and is padded by a
  // space on each side instead of the marker. An unselected one only gets the muted colour.
  EXPECT_EQ(completion_candidate("list", true, true), "\x1b[1m\x1b[38;2;8;17;31m\x1b[48;2;20;110;245m list \x1b[0m");
  EXPECT_EQ(completion_candidate("list", false, true), "\x1b[38;2;102;112;133mlist\x1b[0m");
}

}  // namespace
}  // namespace vorn::shell
