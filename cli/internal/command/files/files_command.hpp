// `files` (aliases `fs`, `file`): single remote paths read, written, listed,
// inspected, created and deleted, and whole trees moved between the workstation
// and a computer as tar streams (archive.hpp).
#pragma once

#include <memory>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"

namespace vorn::command {

// The group with read, write, list, stat, mkdir, rm, upload and download.
inline constexpr cli::Summary kFiles{
    .use = "files", .short_help = "Read and transfer computer files", .aliases = {"fs", "file"}};
std::unique_ptr<cli::Command> files_command(const Dependencies& deps);

}  // namespace vorn::command
