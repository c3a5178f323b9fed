// The top-level commands that act on computers, in the order help, completion and
// the account shell's suggestions list them.
#pragma once

#include <memory>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"

namespace vorn::command {

// create, list, info, url, start, stop, delete (more join as they land).
std::vector<std::unique_ptr<cli::Command>> computer_commands(const Dependencies& deps);

std::unique_ptr<cli::Command> list_command(const Dependencies& deps);
std::unique_ptr<cli::Command> info_command(const Dependencies& deps);
std::unique_ptr<cli::Command> url_command(const Dependencies& deps);

}  // namespace vorn::command
