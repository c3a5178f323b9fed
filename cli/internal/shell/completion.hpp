// The suggestion lists of the account shell and Tab completion over them.
//
// One ordered list feeds both the ghost after the typed text and the Tab
// candidates: the built-in words, the command routes of the tree and a
// "cd <computer>" entry per discovered computer (signed in), or the few words
// a signed-out account can use. A computer's name comes from the service, so
// its entry holds the name as output::safe_text shows it, a tab as a blank:
// the ghost and the candidates never carry a control character, and their
// widths are what the terminal draws. Such a name would fail the cd check
// anyway.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/keys.hpp"
#include "platform/tui/line_input.hpp"

namespace vorn::shell {

// "ls", "cd ", "mkdir ", "stat ", "whoami", "help", "clear", "exit".
const std::vector<std::string>& builtin_words();
// "signup ", "login ", "help", "completion ", "exit".
const std::vector<std::string>& signed_out_suggestions();
// The built-in words and the routes (first occurrences, no empty entry), then
// "cd " and each computer in the given order.
std::vector<std::string> signed_in_suggestions(const std::vector<std::string>& routes,
                                               const std::vector<std::string>& computers);
// "cd " and the name made safe to draw.
std::string computer_entry(std::string_view computer);

// The Tab state: the matches the first Tab remembered, the line that Tab
// left, the highlighted candidate and whether the list is shown.
struct CompletionState {
  std::vector<std::string> candidates;
  std::string accepted;
  std::size_t selected = 0;
  bool visible = false;

  void reset() { *this = CompletionState{}; }
  // The candidate list packed into lines no wider than the terminal allows
  // (a candidate wider than that still gets a line); "" while hidden.
  std::string view(bool color, int width) const;
};

// Tab, up, down, esc and enter while completing; true when the key was taken.
// Every other key is left to the caller, which clears the state for keys that
// edit the line.
bool update_completion(CompletionState& state, tui::LineInput& input, const tui::Key& key);

// One candidate as the list draws it.
std::string completion_candidate(std::string_view candidate, bool selected, bool color);

}  // namespace vorn::shell
