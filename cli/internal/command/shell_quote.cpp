/*
 * Quotes words for a POSIX shell in three ways that share one helper. single_quoted wraps a word
 * in single quotes and replaces each inner quote with a given sequence that closes the quote,
 * writes a quote and reopens it. shell_command leaves words matching the shell_word pattern bare.
 * shell_quote leaves only ASCII letters, digits, "-", "." and "_" bare. shell_quote_always quotes
 * every word.
 */
#include "internal/command/shell_quote.hpp"

#include "internal/command/command.hpp"

namespace vorn::command {

namespace {

std::string single_quoted(std::string_view word, std::string_view quote_replacement) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += quote_replacement;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// For it's this gives 'it'"'"'s'.
constexpr std::string_view kCloseDoubleQuotedReopen = R"('"'"')";
// For it's this gives 'it'\''s'.
constexpr std::string_view kCloseEscapedReopen = R"('\'')";

// The empty word passes, since the loop never runs, so shell_quote returns it bare.
bool plain_hint_word(std::string_view word) {
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string shell_command(const std::vector<std::string>& words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (i > 0) line.push_back(' ');
    // Per the tests, "user@host:/tmp/a,b=c+d%" stays bare here while "" and "$HOME" are quoted.
    if (re2::RE2::FullMatch(word, patterns().shell_word)) {
      line += word;
    } else {
      line += single_quoted(word, kCloseDoubleQuotedReopen);
    }
  }
  return line;
}

std::string shell_quote(std::string_view word) {
  if (plain_hint_word(word)) return std::string(word);
  return single_quoted(word, kCloseEscapedReopen);
}

std::string shell_quote_always(std::string_view word) { return single_quoted(word, kCloseDoubleQuotedReopen); }

}  // namespace vorn::command
