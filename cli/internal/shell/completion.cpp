/*
 * Builds the shell's suggestion lists and drives Tab completion over them. signed_in_suggestions
 * merges the built-ins and routes without repeats and appends one sanitised cd entry per computer.
 * update_completion keeps a CompletionState across key presses: a first Tab with several matches
 * records them and the line it left, a second Tab on that unchanged line shows the list, and after
 * that Tab, up, down, esc and enter move, close or accept. view packs the candidates, styled by
 * completion_candidate, into lines that fit the terminal width.
 */
#include "internal/shell/completion.hpp"

#include <algorithm>
#include <set>

#include "internal/output/output.hpp"
#include "internal/shell/render.hpp"
#include "platform/style/style.hpp"

namespace vorn::shell {

const std::vector<std::string>& builtin_words() {
  static const std::vector<std::string> words = {"ls", "cd ", "mkdir ", "stat ", "whoami", "help", "clear", "exit"};
  return words;
}

const std::vector<std::string>& signed_out_suggestions() {
  static const std::vector<std::string> words = {"signup ", "login ", "help", "completion ", "exit"};
  return words;
}

std::string computer_entry(std::string_view computer) {
  std::string name = output::safe_text(computer);
  // Tab is the one control that safe_text lets through, so it is replaced here.
  std::replace(name.begin(), name.end(), '\t', ' ');
  return "cd " + name;
}

std::vector<std::string> signed_in_suggestions(const std::vector<std::string>& routes,
                                               const std::vector<std::string>& computers) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& entry) {
    // Empty strings and repeats are skipped, and the first occurrence keeps its place.
    if (!entry.empty() && seen.insert(entry).second) out.push_back(entry);
  };
  for (const auto& w : builtin_words()) add(w);
  for (const auto& r : routes) add(r);
  // Computer entries bypass add, so they are neither de-duplicated nor checked for emptiness.
  for (const auto& c : computers) out.push_back(computer_entry(c));
  return out;
}

std::string completion_candidate(std::string_view candidate, bool selected, bool color) {
  // Without colour, the selected candidate gets a "> " prefix and the others get two spaces, so
  // every candidate shifts by the same amount.
  if (!color) return (selected ? "> " : "  ") + std::string(candidate);
  if (selected) {
    return style::Style{.foreground = std::string(kSelectedText), .background = std::string(kAccent), .bold = true}
        .render(" " + std::string(candidate) + " ");
  }
  return style::Style{.foreground = std::string(kMuted)}.render(candidate);
}

std::string CompletionState::view(bool color, int width) const {
  if (!visible) return {};
  // Two columns are held back, with a floor of one so that a tiny width still works; e.g. width 1
  // gives a limit of 1.
  const int limit = std::max(1, width - 2);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::string c = completion_candidate(candidates[i], i == selected, color);
    // A candidate joins the last line, two spaces apart, only if the joined line stays within the
    // limit; the first candidate always starts a line.
    if (!lines.empty() && style::display_width(lines.back() + "  " + c) <= limit) {
      lines.back() += "  " + c;
    } else {
      lines.push_back(std::move(c));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

bool update_completion(CompletionState& state, tui::LineInput& input, const tui::Key& key) {
  const std::size_t n = state.candidates.size();
  // With no candidates the list cannot stay shown, which also keeps the modulo operations below
  // from dividing by zero.
  if (n == 0) state.visible = false;
  if (key.is(tui::KeyKind::tab)) {
    if (state.visible) {
      state.selected = (state.selected + 1) % n;
      return true;
    }
    // A second Tab on exactly the line the first one left opens the list; any edit in between
    // changes the value and starts over.
    if (n > 1 && input.value() == state.accepted) {
      state.visible = true;
      state.selected = 0;
      return true;
    }
    // The matches are taken before input handles the Tab, because that update can change the value
    // they were computed from.
    auto matches = input.matched_suggestions();
    input.update(key);
    if (matches.size() > 1) {
      state.candidates = std::move(matches);
      state.accepted = input.value();
      state.selected = 0;
      state.visible = false;
    } else {
      // With zero or one match there is nothing to choose from, so the state is cleared.
      state.reset();
    }
    return true;
  }
  if (!state.visible) return false;
  if (key.is(tui::KeyKind::down)) {
    state.selected = (state.selected + 1) % n;
    return true;
  }
  if (key.is(tui::KeyKind::up)) {
    // Adding n before subtracting avoids unsigned wrap-around; e.g. with n 3 and selected 0,
    // (0+3-1)%3 gives 2.
    state.selected = (state.selected + n - 1) % n;
    return true;
  }
  if (key.is(tui::KeyKind::esc)) {
    state.reset();
    return true;
  }
  if (key.is(tui::KeyKind::enter)) {
    // Accepting replaces the whole line with the chosen candidate and then hides the list.
    input.set_value(state.candidates[state.selected]);
    state.reset();
    return true;
  }
  return false;
}

}  // namespace vorn::shell
