// Shell completion for a command tree.
//
// The scripts hold no command names: at every Tab they run the program again
// with the hidden request `<program> __complete <words...>`, where the words are
// those of the command line after the program name and the last one is the word
// being completed (empty after a blank). The program answers with
// complete()/completion_response(): one candidate per line, "value" or
// "value<TAB>description", then a last line ":<directive>". The directive is a
// bit set; bit 1 (kNoFileFallback) tells the shell not to offer file names when
// no candidate fits. So the scripts never go stale when commands change, and the
// tree is the one source of names.
//
// Completed: subcommands at every level (names, and an alias when the name
// itself does not fit the typed prefix), never hidden commands; flags in long and
// shorthand form, the help flag included, never hidden flags. Nothing is offered
// for a flag's value, a positional argument or anything after "--"; there the
// shell's own file completion may step in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/cli.hpp"
#include "platform/core/error.hpp"

namespace vorn::cli {

// The first argument that turns a run of the program into a completion request.
inline constexpr std::string_view kCompleteRequest = "__complete";

inline constexpr unsigned kNoFileFallback = 1;

struct Candidate {
  std::string value;
  std::string description;  // one line, no tabs; may be empty
};

struct Completion {
  std::vector<Candidate> candidates;
  unsigned directive = 0;
};

// The candidates for the last of `words` (the words after the program name).
// Installs the root's help command first so "help" completes like any command.
Completion complete(Command& root, const std::vector<std::string>& words);

// The lines the scripts read.
std::string completion_response(const Completion& completion);

// The completion script of the tree for "bash", "zsh", "fish" or "powershell".
// With `descriptions`, shells that can show them (zsh, fish, powershell) list each
// candidate's summary beside it. Any other shell is an error.
Result<std::string> completion_script(const Command& root, std::string_view shell, bool descriptions);

}  // namespace vorn::cli
