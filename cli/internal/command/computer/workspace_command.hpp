// GitHub branch workspaces: the service picks or prepares a computer for one
// branch of a repository (creating the branch first when asked), or with --plan
// only says what it would do.
#pragma once

#include <memory>
#include <string_view>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"

namespace vorn::command {

// "switch [branch]" (alias "checkout") with --repo, --create/-c, --from and --plan.
inline constexpr cli::Summary kSwitch{
    .use = "switch [branch]", .short_help = "Open a GitHub branch workspace", .aliases = {"checkout"}};
std::unique_ptr<cli::Command> switch_command(const Dependencies& deps);

// Whether the client accepts a branch name: Git's own rules for a ref name, as
// far as one name can be judged without the repository. Not called with "".
bool valid_git_branch(std::string_view name);

// An "owner/name" pair of ASCII letters, digits, "_", "." and "-", as a whole.
bool valid_repository(std::string_view repo);

}  // namespace vorn::command
