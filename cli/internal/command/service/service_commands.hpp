// The top-level commands about what a computer serves: its durable service,
// then its public access log, in the order help lists them.
#pragma once

#include <memory>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"

namespace vorn::command {

std::vector<std::unique_ptr<cli::Command>> service_commands(const Dependencies& deps);

}  // namespace vorn::command
