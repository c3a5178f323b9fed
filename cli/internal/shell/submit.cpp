/*
 * Turns a submitted line into commands for the loop. Built-in words are answered in place.
 * Destructive commands become a y/N question whose confirmed words may gain "--force". cd checks
 * the name in a background task tagged with an operation number. Everything else is handed to the
 * dispatch, whose CommandFinished tells the loop whether to refresh discovery or quit. Name
 * checks, a code-point edit distance and the "Did you mean" lines for a failed cd sit alongside.
 */
#include <algorithm>
#include <array>

#include "internal/output/output.hpp"
#include "internal/shell/render.hpp"
#include "internal/shell/shell.hpp"

namespace vorn::shell {

namespace {

// First words that are asked about unless a force flag is on. These are also the only commands
// that gain "--force" once confirmed.
constexpr std::array<std::string_view, 4> kDeleteWords = {"rm", "rmdir", "delete", "remove"};
// Roots after which the command's CommandFinished asks for the account to be discovered again.
constexpr std::array<std::string_view, 12> kRefreshWords = {"create", "new",    "mkdir",    "delete",
                                                            "rm",     "rmdir",  "remove",   "switch",
                                                            "checkout", "signup", "login", "logout"};

bool one_of(std::string_view word, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Strips all ASCII whitespace from both ends. An all-space line gives an empty string.
std::string trim(std::string_view s) {
  auto begin = s.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(begin, end - begin + 1));
}

std::string join(const Words& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += " ";
    out += w;
  }
  return out;
}

// One Print with the lines joined by "\n" and no trailing newline.
tui::Command print_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) {
    if (!text.empty()) text += "\n";
    text += l;
  }
  return tui::Print{std::move(text)};
}

// Code points, each invalid byte one of its own.
std::u32string points(std::string_view s) {
  // The lead byte gives the length: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
  // 4. Any other lead byte, a truncated sequence or a bad continuation byte becomes 0x110000 plus
  // that byte. This lies above every code point, so it never equals a decoded character.
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = n != 0 && i + n <= s.size();
    for (std::size_t j = 1; valid && j < n; ++j) valid = (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80;
    if (!valid) {
      out.push_back(0x110000 + c);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4. For
    // "\xC3\xA9" that gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (std::size_t j = 1; j < n; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

// A help request or fewer than two words is never asked about. For the delete words, any later
// word that enables "--force" or "-y" skips the question. The pairs compare only the first two
// words, exactly.
bool destructive(const Words& expanded) {
  if (help_requested(expanded) || expanded.size() < 2) return false;
  if (one_of(expanded[0], kDeleteWords)) {
    return std::none_of(expanded.begin() + 1, expanded.end(),
                        [](const std::string& w) { return boolean_flag_enabled(w, {"--force", "-y"}); });
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPairs = {{
      {"secrets", "delete"},
      {"secrets", "rm"},
      {"ssh-keys", "revoke"},
      {"api-keys", "revoke"},
      {"terminal", "end"},
  }};
  return std::any_of(kPairs.begin(), kPairs.end(),
                     [&](const auto& p) { return expanded[0] == p.first && expanded[1] == p.second; });
}

// The question repeats the expanded words, for example "Confirm rm alpha? [y/N] ". The same words
// are kept to run once confirmed.
std::optional<PendingInput> prompt_for(const Words& expanded) {
  if (!destructive(expanded)) return std::nullopt;
  return PendingInput{"Confirm " + join(expanded) + "? [y/N] ", expanded};
}

// With no "--", find returns end and the flag is appended. {"rm", "--", "alpha"} becomes {"rm",
// "--force", "--", "alpha"}.
Words confirmed_words(const Words& expanded) {
  Words words = expanded;
  if (words.size() > 1 && one_of(words[0], kDeleteWords)) {
    // After "--" it would be one more name.
    auto dash = std::find(words.begin(), words.end(), "--");
    words.insert(dash, "--force");
  }
  return words;
}

// 1 to 63 characters of lowercase ASCII letters, digits and hyphens, neither starting nor ending
// with a hyphen.
bool valid_computer_name(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Levenshtein distance over code points, kept in one row. `diagonal` holds the previous row's
// value at j-1 before it is overwritten. Insertion, deletion and substitution each cost 1.
int edit_distance(std::string_view a, std::string_view b) {
  const std::u32string x = points(a);
  const std::u32string y = points(b);
  std::vector<int> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= x.size(); ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const int above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// Starting `best` at 3 admits only distances 0 to 2. An equal distance marks a tie, which a
// strictly closer computer clears. For "alphx" among {"alpha", "alphb"}, both are at 1, so the
// answer is empty.
std::string closest_computer(std::string_view name, const std::vector<std::string>& computers) {
  int best = 3;
  std::string answer;
  bool tie = false;
  for (const auto& c : computers) {
    const int d = edit_distance(name, c);
    if (d < best) {
      best = d;
      answer = c;
      tie = false;
    } else if (d == best) {
      tie = true;
    }
  }
  return tie ? std::string() : answer;
}

std::vector<std::string> entry_failure_lines(const std::string& name, const Error& err,
                                             const std::vector<std::string>& computers) {
  // Any other error prints its text escaped after "cd: ". On the cd path the name needs no
  // escaping, because submit_cd only passes names that valid_computer_name accepts.
  if (err.find<ComputerNotFound>() == nullptr) return {"cd: " + output::safe_text(err.text())};
  std::vector<std::string> lines = {"cd: no computer named \"" + name + "\""};
  if (auto close = closest_computer(name, computers); !close.empty()) {
    const std::string shown = output::safe_text(close);
    lines.push_back("Did you mean " + shown + "?");
    lines.push_back("  cd " + shown);
  }
  return lines;
}

// The input and completion are reset before anything else. An open question takes the whole
// trimmed line as its answer and keeps it out of the history. A line is recorded before parsing,
// so a line with an unfinished quote is kept. Setting `cursor_` to the size puts history browsing
// past the newest entry.
tui::Command ShellModel::submit() {
  const std::string line = input_.value();
  reset_input();
  completion_.reset();
  if (pending_) return submit_pending(trim(line));
  if (trim(line).empty()) return {};
  history_.push_back(line);
  cursor_ = history_.size();

  auto words = parse(line);
  if (!words) return print_lines({echo(line), "vorn: " + words.error().text()});
  if (words->empty()) return submit_expanded(line, *words);
  const std::string& first = words->front();
  // "exit" with arguments falls through to the dispatch.
  if (first == "exit" && words->size() == 1) return tui::sequence({tui::Print{echo(line)}, tui::Quit{}});
  if (first == "cd") return submit_cd(line, *words);
  // clear prints no echo.
  if (first == "clear") return tui::ClearScreen{};
  if (first == "pwd") return print_lines({echo(line), "/"});
  return submit_expanded(line, *words);
}

// A question replaces the prompt, empties the suggestions and resizes the input for the longer
// prompt. Only the echo is printed, and nothing runs until the answer arrives in submit_pending.
tui::Command ShellModel::submit_expanded(const std::string& line, const Words& words) {
  Words expanded = expand(words, options_.value_flags);
  if (auto question = prompt_for(expanded)) {
    input_.set_prompt(question->prompt);
    input_.set_suggestions({});
    resize_input();
    pending_ = std::move(question);
    return tui::Print{echo(line)};
  }
  return tui::sequence({tui::Print{echo(line)}, execute(expanded)});
}

// Only "y" or "yes" confirms. The shown line is the prompt plus the answer, for example "Confirm
// rm alpha? [y/N] no", followed by "cancelled".
tui::Command ShellModel::submit_pending(const std::string& answer) {
  PendingInput question = std::move(*pending_);
  pending_.reset();
  restore_prompt();
  std::string shown = question.prompt + answer;
  if (answer == "y" || answer == "yes") {
    return tui::sequence({tui::Print{std::move(shown)}, execute(confirmed_words(question.arguments))});
  }
  return print_lines({std::move(shown), "cancelled"});
}

// The input is blurred so that no key can run anything while the name is checked. The task copies
// the callback and the name and carries this operation's number. With no validate callback the
// result has no error, and the computer is entered.
tui::Command ShellModel::submit_cd(const std::string& line, const Words& words) {
  if (words.size() != 2) return print_lines({echo(line), "usage: cd <computer>"});
  if (!valid_computer_name(words[1])) return print_lines({echo(line), "cd: invalid computer name"});
  input_.blur();
  const std::uint64_t operation = ++operation_;
  return tui::sequence(
      {tui::Print{echo(line)},
       tui::Task{[validate = options_.validate, name = words[1], operation](const Context& ctx) -> tui::Message {
         EntryResult result{name, operation, std::nullopt};
         if (validate) {
           if (auto st = validate(ctx, name); !st) result.err = st.error();
         }
         return result;
       }}});
}

// A result whose number is no longer current is dropped. Incrementing the counter makes this
// number stale, so a repeated answer does nothing. Success runs {"enter", <computer>} through the
// dispatch.
tui::Command ShellModel::entry_result(const EntryResult& r) {
  if (r.operation != operation_) return {};
  ++operation_;
  input_.focus();
  if (!r.err) return execute({"enter", r.computer});
  return print_lines(entry_failure_lines(r.computer, *r.err, computers_));
}

// Whether to refresh or quit is decided from the root command before the line runs, and the
// hand-over fills in only the exit code. If any stream pointer is null, the line does not run and
// its exit code is 1.
tui::Command ShellModel::execute(const Words& words) {
  const std::string root = root_command_name(words, options_.value_flags);
  CommandFinished finished;
  finished.refresh = one_of(root, kRefreshWords);
  finished.quit = options_.close_after_logout && root == "logout";
  return tui::HandOver{[ctx = ctx_, execute = options_.execute, words, in = in_, out = out_, err = err_,
                        finished]() mutable -> tui::Message {
    finished.exit_code = (in && out && err) ? run_line(ctx, execute, words, *in, *out, *err) : 1;
    return finished;
  }};
}

}  // namespace vorn::shell
