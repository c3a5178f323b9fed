/*
 * Turns a typed line into words and reshapes them for the dispatch. parse walks the characters
 * once, tracking the open quote, a pending backslash and whether a word has begun, so quoted empty
 * text still yields a word. The other functions scan words only up to the first "--", found by
 * marker. They use the value-flag set to step over a flag's separate value, so that value is never
 * taken for a command or a global flag.
 */
#include "internal/shell/line_parse.hpp"

#include <algorithm>
#include <optional>

namespace vorn::shell {

namespace {

std::size_t marker(const Words& words) {
  auto it = std::find(words.begin(), words.end(), "--");
  // With no "--" this is words.size(), so callers scan every word.
  return static_cast<std::size_t>(it - words.begin());
}

std::string_view flag_name(std::string_view word) { return word.substr(0, word.find('=')); }

bool takes_next(std::string_view word, const ValueFlags& value_flags) {
  // "--tail=5" carries its own value; only the bare spelling takes the next word.
  return word.find('=') == std::string_view::npos && value_flags.contains(word);
}

}  // namespace

Result<Words> parse(std::string_view line) {
  Words words;
  std::string word;
  bool started = false;
  std::optional<char> quote;
  bool escape = false;
  for (char c : line) {
    if (escape) {
      // Inside double quotes the backslash is kept unless it escapes $, `, " or \, so "\b" stays
      // as two characters while "\$" becomes "$".
      if (quote == '"' && c != '$' && c != '`' && c != '"' && c != '\\') word.push_back('\\');
      word.push_back(c);
      escape = false;
      // An escaped character always begins a word, even an escaped blank.
      started = true;
      continue;
    }
    // The escape test comes before the quote test, so a backslash before a closing double quote
    // keeps the quote open.
    if (c == '\\' && quote != '\'') {
      escape = true;
      started = true;
      continue;
    }
    if (!quote) {
      if (c == ' ' || c == '\t') {
        // started, not word.empty(), decides here, so '' between blanks gives an empty word.
        if (started) words.push_back(std::exchange(word, {}));
        started = false;
      } else if (c == '\'' || c == '"') {
        quote = c;
        started = true;
      } else {
        word.push_back(c);
        started = true;
      }
      continue;
    }
    // Closing a quote does not end the word, so a"b c"'d e'f is one word.
    if (c == *quote) {
      quote.reset();
    } else {
      word.push_back(c);
    }
    started = true;
  }
  // Checked before the quote, so a line ending in a backslash inside double quotes reports the
  // escape.
  if (escape) return fail("unfinished escape");
  if (quote) return fail("unfinished quote");
  if (started) words.push_back(std::move(word));
  return words;
}

GlobalFlags extract_global_flags(const Words& words, const ValueFlags& value_flags) {
  GlobalFlags out;
  const std::size_t limit = marker(words);
  for (std::size_t i = 0; i < limit; ++i) {
    const std::string& w = words[i];
    if (w == "--json" || w.starts_with("--json=") || w.starts_with("--base-url=")) {
      out.global.push_back(w);
    } else if (w == "--base-url") {
      out.global.push_back(w);
      // A "--base-url" at the end, or just before "--", is kept alone and takes no value from past
      // the marker.
      if (i + 1 < limit) out.global.push_back(words[++i]);
    } else {
      out.rest.push_back(w);
      // The value stays next to its flag in rest. In "audit --since --json", "--json" is the value
      // of "--since", not a global flag.
      if (takes_next(w, value_flags) && i + 1 < limit) out.rest.push_back(words[++i]);
    }
  }
  // Words from "--" on are appended untouched and in order.
  out.rest.insert(out.rest.end(), words.begin() + static_cast<std::ptrdiff_t>(limit), words.end());
  return out;
}

Words expand(const Words& words, const ValueFlags& value_flags) {
  if (words.empty()) return {};
  Words in = words;
  if (in.front() == "vorn") {
    // A lone program name asks for help.
    if (in.size() == 1) return {"help"};
    in.erase(in.begin());
  }
  auto split = extract_global_flags(in, value_flags);
  Words out = std::move(split.rest);
  // Only the first remaining word is renamed, so "list ls" keeps its "ls".
  if (!out.empty() && out.front() == "ls") out.front() = "list";
  auto at = out.begin() + static_cast<std::ptrdiff_t>(marker(out));
  // The global flags go just before "--", or at the end when there is none.
  out.insert(at, split.global.begin(), split.global.end());
  return out;
}

bool boolean_flag_enabled(std::string_view word, const std::vector<std::string_view>& flags) {
  const std::string_view name = flag_name(word);
  if (std::find(flags.begin(), flags.end(), name) == flags.end()) return false;
  const auto eq = word.find('=');
  if (eq == std::string_view::npos) return true;
  const std::string_view value = word.substr(eq + 1);
  // Only these six exact spellings enable the flag; "tRue", "yes" and an empty value do not.
  return value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" || value == "True";
}

bool help_requested(const Words& words) {
  const std::size_t limit = marker(words);
  for (std::size_t i = 0; i < limit; ++i) {
    if (boolean_flag_enabled(words[i], {"--help", "-h"})) return true;
  }
  return false;
}

std::string root_command_name(const Words& words, const ValueFlags& value_flags) {
  const std::size_t limit = marker(words);
  std::optional<std::string> root;
  for (std::size_t i = 0; i < limit; ++i) {
    const std::string& w = words[i];
    if (value_flags.contains(flag_name(w))) {
      // Skips the separate value, so in "--tail 5 list" the root is "list", not "5".
      if (w.find('=') == std::string::npos && i + 1 < limit) ++i;
      continue;
    }
    // Help or version anywhere before "--" wins over a root found earlier.
    if (boolean_flag_enabled(w, {"--help", "-h"}) || w == "--version") return "";
    // The first word not starting with "-" is the root, even an empty one, so "'' list" gives "".
    if (!root && !w.starts_with("-")) root = w;
  }
  return root.value_or("");
}

}  // namespace vorn::shell
