// The pieces of `logout` worth testing on their own: how a remote and a local
// failure combine into the one error the command ends with, and the success
// record with its human lines for each kind of credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/output/output.hpp"
#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"

namespace vorn::command {

// POST /api/auth/logout with whatever credential `client` sends. A 401 means the
// credential is already dead, which is what logging out wants.
Status revoke_logout_credential(const Context& ctx, const api::Client& client);

// What happened to a credential from the configuration file. `kind` is
// "api_key" or "session", or "" when the change never got that far (then
// `local` is the failure of the update and nothing was revoked or changed).
struct StoredLogout {
  std::string kind;
  std::optional<vorn::Error> remote;
  std::optional<vorn::Error> local;
};

// Revokes the stored credential and clears it from the file, all under one hold
// of the configuration lock. The file is cleared even when the revocation could
// not be confirmed: keeping a credential the user asked to drop is the worse fault.
StoredLogout logout_stored_credential(const Context& ctx, const api::Client& client, const Env& env);

// The error the command ends with, or none; `kind` is "environment", "api_key"
// or "session".
std::optional<vorn::Error> logout_completion_error(std::string_view kind, const std::optional<vorn::Error>& remote,
                                                   const std::optional<vorn::Error>& local);

// The success record and its human lines; `os_name` decides how the environment
// kind is told to clear VORN_API_KEY ("windows" for PowerShell and cmd.exe).
Status write_logout_success(const output::Writer& writer, std::string_view kind, std::string_view os_name);

}  // namespace vorn::command
