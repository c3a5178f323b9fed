// The account commands, first in the top-level tree: signing in and out, the
// account's identity and limits, API keys, billing, the connections table and
// account SSH keys.
#pragma once

#include <memory>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"

namespace vorn::command {

// signup, login, logout, whoami, capabilities, api-keys, billing, connections
// (connections/connections.hpp), ssh-keys.
std::vector<std::unique_ptr<cli::Command>> account_commands(const Dependencies& deps);

// login.cpp: `signup` when `signup` is true, else `login`.
std::unique_ptr<cli::Command> login_command(bool signup, const Dependencies& deps);
// logout.cpp
std::unique_ptr<cli::Command> logout_command(const Dependencies& deps);
// identity.cpp
std::unique_ptr<cli::Command> whoami_command(const Dependencies& deps);
std::unique_ptr<cli::Command> capabilities_command(const Dependencies& deps);
// api_keys.cpp
std::unique_ptr<cli::Command> api_keys_command(const Dependencies& deps);
// billing.cpp
std::unique_ptr<cli::Command> billing_command(const Dependencies& deps);
// ssh_keys.cpp
std::unique_ptr<cli::Command> ssh_keys_command(const Dependencies& deps);

}  // namespace vorn::command
