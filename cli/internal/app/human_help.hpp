// The help pages people read: a fixed overview for the root that teaches the
// account shell, a generated page for every other command, and the catalog of
// canonical commands. Plain text without colour, the same on a console and in a file.
#pragma once

#include <string>
#include <string_view>

#include "platform/cli/cli.hpp"
#include "platform/core/error.hpp"

namespace vorn::app {

// Path, rule, summary, usage, then arguments, options, subcommands, the long
// description and examples where there are any. For any command but the root.
std::string human_help(const cli::Command& cmd);

// The root's overview: version, summary and the fixed account-shell block.
std::string root_human_help(const cli::Command& root);

// `help commands`: the canonical top-level commands of the tree in five groups.
std::string command_catalog(const cli::Command& root);

// An offline topic for the terminal, wrapped at 88 columns; on failure the
// caller shows the plain text.
Result<std::string> render_markdown(std::string_view markdown);

}  // namespace vorn::app
