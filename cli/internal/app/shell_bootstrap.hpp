// What connects the account shell to the rest of the client: the shell's
// options and callbacks over the process snapshot, and account discovery.
#pragma once

#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/app/app.hpp"
#include "internal/shell/shell.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/env.hpp"

namespace vorn::app {

// A non-blank VORN_API_KEY, or a readable configuration file holding an API
// key or a session.
bool credentials_configured(const Env& env);

// Never fails: a failure is an AccountState that is not loaded (or the
// signed-out one when the service says no credential is valid).
shell::AccountState discover_account(const Context& ctx, const Env& env);

// The slugs of the account's computers, trimmed and sorted by byte value.
Result<std::vector<std::string>> discover_computers(const Context& ctx, const api::Client& client);

// Every line the shell runs goes back through run() with these streams.
shell::Options shell_options(const cli::Command& root, const SystemIO& sys);

}  // namespace vorn::app
