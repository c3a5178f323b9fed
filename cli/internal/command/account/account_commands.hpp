// The account commands, first in the top-level tree: signing in and out, the
// account's identity and limits, API keys, billing and account SSH keys (the
// connections table, between billing and ssh-keys, is connections/connections.hpp).
#pragma once

#include <memory>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"

namespace vorn::command {

// login.cpp: `signup` when `signup` is true, else `login`.
inline constexpr cli::Summary kSignup{.use = "signup", .short_help = "Create an account"};
inline constexpr cli::Summary kLogin{.use = "login", .short_help = "Sign in"};
std::unique_ptr<cli::Command> login_command(bool signup, const Dependencies& deps);
// logout.cpp
inline constexpr cli::Summary kLogout{.use = "logout", .short_help = "Sign out"};
std::unique_ptr<cli::Command> logout_command(const Dependencies& deps);
// identity.cpp
inline constexpr cli::Summary kWhoami{.use = "whoami", .short_help = "Show the current account"};
std::unique_ptr<cli::Command> whoami_command(const Dependencies& deps);
inline constexpr cli::Summary kCapabilities{.use = "capabilities", .short_help = "Show account limits and defaults"};
std::unique_ptr<cli::Command> capabilities_command(const Dependencies& deps);
// api_keys.cpp
inline constexpr cli::Summary kApiKeys{.use = "api-keys", .short_help = "Manage API keys"};
std::unique_ptr<cli::Command> api_keys_command(const Dependencies& deps);
// billing.cpp
inline constexpr cli::Summary kBilling{.use = "billing", .short_help = "Show or manage account billing"};
std::unique_ptr<cli::Command> billing_command(const Dependencies& deps);
// ssh_keys.cpp
inline constexpr cli::Summary kSshKeys{.use = "ssh-keys", .short_help = "Manage account SSH keys"};
std::unique_ptr<cli::Command> ssh_keys_command(const Dependencies& deps);

}  // namespace vorn::command
