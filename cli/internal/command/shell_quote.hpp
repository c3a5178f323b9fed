// Quoting words for a POSIX shell, three ways for three readers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::command {

// A remote command line: words that need no quoting stay as they are, every
// other word (the empty one included) is single-quoted; joined by single blanks.
std::string shell_command(const std::vector<std::string>& words);

// For the resume hints a terminal session prints: a word of ASCII letters,
// digits, "-", "." and "_" (or the empty word) stays as it is; any other word is
// single-quoted with each single quote written '\''.
std::string shell_quote(std::string_view word);

// For values placed into remote scripts: always single-quoted, each single quote
// closed, written inside double quotes and reopened.
std::string shell_quote_always(std::string_view word);

}  // namespace vorn::command
