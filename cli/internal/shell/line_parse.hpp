// A line typed at the account shell's prompt, as the words the dispatch gets.
//
// parse() splits the line with a small POSIX-like grammar (blanks and tabs
// separate words; single quotes keep everything; double quotes keep all but a
// backslash before $, `, " or \; a backslash outside single quotes escapes the
// next character). There is no variable, glob, tilde or command substitution.
// expand() then drops a leading program name, moves the global flags behind
// the command words and spells a leading "ls" as "list". Every scan stops at
// the first "--": the words after it belong to the command and are never read.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace vorn::shell {

// Every spelling of a flag that takes a value ("--tail", "-n"); the same set
// the dispatch's pre-scans use.
using ValueFlags = std::set<std::string, std::less<>>;

using Words = std::vector<std::string>;

// The words of the line; "unfinished escape" or "unfinished quote" when the
// line ends inside one.
Result<Words> parse(std::string_view line);

// The arguments the dispatch receives for the words.
Words expand(const Words& words, const ValueFlags& value_flags);

struct GlobalFlags {
  Words global;  // --json, --json=..., --base-url and its value, --base-url=...
  Words rest;    // every other word, in order, the value of a value flag kept with it
};
GlobalFlags extract_global_flags(const Words& words, const ValueFlags& value_flags);

// The command word of the line, or "" when it asks for help or the version.
std::string root_command_name(const Words& words, const ValueFlags& value_flags);

// True when "--help" or "-h" is enabled before the first "--".
bool help_requested(const Words& words);

// True when the word is one of the flags and enables it: the flag alone, or
// "=" and one of 1, t, T, TRUE, true, True.
bool boolean_flag_enabled(std::string_view word, const std::vector<std::string_view>& flags);

}  // namespace vorn::shell
