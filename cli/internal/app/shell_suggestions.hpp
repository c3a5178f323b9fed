// The command routes the account shell suggests, from the command tree.
#pragma once

#include <string>
#include <vector>

#include "platform/cli/cli.hpp"

namespace vorn::app {

// "help", then the route of every visible command that has an action ("secrets
// list"), walking the tree in registration order, each group's subcommands
// after it. A hidden command hides everything below it; aliases are never
// listed, and neither is a route twice.
std::vector<std::string> shell_suggestions(const cli::Command& root);

}  // namespace vorn::app
