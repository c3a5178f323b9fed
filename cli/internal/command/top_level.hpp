// The table of the top-level commands. It alone sees every command family; the
// families see only the frame (command.hpp).
#pragma once

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"

namespace vorn::command {

// How the top-level commands join the root: built at once, or each by its
// summary (cli::Command::add_deferred), its builder run only once the tree hands
// that command out. Deferred serves a run that reads a few commands at most
// (a command line, completion); a tree that is walked whole, as the account
// shell's suggestions walk it, would pay for a placeholder beside every command.
enum class Registration { Built, Deferred };

// Registers every top-level command on the root, in the fixed order help and
// completion list them.
void add(cli::Command& root, const Dependencies& deps, Registration registration = Registration::Built);

}  // namespace vorn::command
