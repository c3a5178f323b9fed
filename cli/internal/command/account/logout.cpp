#include "internal/command/account/logout.hpp"

#include <string>
#include <utility>
#include <vector>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/command/account/account_commands.hpp"
#include "internal/command/command.hpp"
#include "internal/config/config.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

namespace {

// The platform this client is built for; it decides how the user is told to
// clear an environment key.
constexpr std::string_view kOsName = "linux";

constexpr std::string_view kUnsetCommand = "unset VORN_API_KEY";
constexpr std::string_view kPowerShellCommand = "Remove-Item Env:VORN_API_KEY";
constexpr std::string_view kCmdCommand = "set VORN_API_KEY=";

bool unauthorized(const vorn::Error& err) {
  const auto* api_err = err.find<api::Error>();
  return api_err != nullptr && api_err->status_code == 401;
}

// Decided from the environment alone, before anything is read: the stored kind
// becomes "api_key" or "session" only once the file is loaded under the lock.
std::string logout_kind(const Env& env) {
  if (ssh_account_session(env)) return "ssh_session";
  if (!trim_space(env_get(env, "VORN_API_KEY")).empty()) return "environment";
  return "stored";
}

Status logout(const Context& ctx, const api::Client& client, const output::Writer& out, const Env& env) {
  std::string kind = logout_kind(env);
  if (kind == "ssh_session") {
    // The gateway revokes this session's key when the account shell closes the
    // connection; a request here could only race it.
    return write_logout_success(out, kind, kOsName);
  }
  if (kind == "environment") {
    std::optional<vorn::Error> remote;
    if (auto revoked = revoke_logout_credential(ctx, client); !revoked) remote = revoked.error();
    if (auto err = logout_completion_error(kind, remote, std::nullopt)) return fail(*err);
    return write_logout_success(out, kind, kOsName);
  }
  StoredLogout result = logout_stored_credential(ctx, client, env);
  // No kind: the file was never read or held no credential, so nothing was revoked.
  if (result.kind.empty()) return fail(*result.local);
  if (auto err = logout_completion_error(result.kind, result.remote, result.local)) return fail(*err);
  return write_logout_success(out, result.kind, kOsName);
}

}  // namespace

Status revoke_logout_credential(const Context& ctx, const api::Client& client) {
  auto reply = client.json(ctx, "POST", "/api/auth/logout");
  if (!reply && !unauthorized(reply.error())) return fail(reply.error());
  return ok();
}

StoredLogout logout_stored_credential(const Context& ctx, const api::Client& client, const Env& env) {
  StoredLogout result;
  auto updated = config::update(ctx, env, [&](config::File file) -> Result<config::File> {
    std::string credential;
    if (!file.api_key.empty()) {
      result.kind = "api_key";
      credential = file.api_key;
    } else if (!file.session) {
      return fail(api::make_error("not logged in", output::code::kAuthenticationRequired, 1));
    } else {
      result.kind = "session";
      if (api::session_fresh(file.session->access_token)) {
        credential = file.session->access_token;
      } else {
        // Renewed directly, not through the client's token(): that would take
        // the lock this change already holds and wait for itself. The renewed
        // session exists only to be revoked and is never stored.
        auto renewed = client.refresh_session(ctx, *file.session);
        if (renewed) {
          credential = renewed->access_token;
        } else if (!unauthorized(renewed.error())) {
          // A refused refresh means the session is already dead: nothing to revoke.
          result.remote = renewed.error();
        }
      }
    }
    if (!result.remote && !credential.empty()) {
      // A client of its own that sends exactly this credential as its key, so
      // the revocation never looks at the file (or its lock) again.
      Env revoking = env;
      revoking["VORN_API_KEY"] = credential;
      auto revoker = api::Client::make(revoking, client.base_url());
      if (!revoker) {
        result.remote = revoker.error();
      } else if (auto revoked = revoke_logout_credential(ctx, *revoker); !revoked) {
        result.remote = revoked.error();
      }
    }
    return config::File{.base_url = std::move(file.base_url)};
  });
  if (!updated) result.local = updated.error();
  return result;
}

std::optional<vorn::Error> logout_completion_error(std::string_view kind, const std::optional<vorn::Error>& remote,
                                                   const std::optional<vorn::Error>& local) {
  if (remote && local) {
    return with_cleanup_failure(
        remote, "remote revocation could not be confirmed; local credential removal also failed: " + local->text());
  }
  if (remote) {
    if (kind == "environment") {
      return with_cleanup_failure(remote, "remote revocation could not be confirmed; VORN_API_KEY is still set");
    }
    std::string text = "local credential removed, but remote revocation could not be confirmed";
    // The key may still be live at the service; a new sign-in can list and revoke it.
    if (kind == "api_key") text += "; sign in again and run vorn api-keys list";
    return with_cleanup_failure(remote, text);
  }
  if (local) return vorn::Error::wrap("remote credential revoked, but local credential could not be removed", *local);
  return std::nullopt;
}

Status write_logout_success(const output::Writer& writer, std::string_view kind, std::string_view os_name) {
  const bool environment = kind == "environment";
  const bool windows = os_name == "windows";
  json::Value fields = json::Value::map({{"logged_out", true},
                                         {"credential_kind", std::string(kind)},
                                         {"remote_revoked", true},
                                         {"local_removed", !environment},
                                         {"connection_closing", kind == "ssh_session"},
                                         {"next_command", json::Value()}});
  std::vector<std::string> lines;
  if (environment && windows) {
    fields.set("next_commands", json::Value::map({{"powershell", std::string(kPowerShellCommand)},
                                                  {"cmd", std::string(kCmdCommand)}}));
    // Both labels are padded to one width so that the two commands line up.
    lines = {"✓ API key revoked", "  Next (PowerShell)  " + std::string(kPowerShellCommand),
             "  Next (cmd.exe)     " + std::string(kCmdCommand)};
  } else if (environment) {
    fields.set("next_command", std::string(kUnsetCommand));
    lines = {"✓ API key revoked", "  Next  " + std::string(kUnsetCommand)};
  } else if (kind == "ssh_session") {
    lines = {"✓ Logged out", "  SSH session closed", "  Temporary credential revoked"};
  } else if (kind == "api_key") {
    lines = {"✓ Logged out", "  Current API key revoked", "  Local credential removed"};
  } else {
    lines = {"✓ Logged out", "  Session revoked", "  Local credential removed"};
  }
  return writer.fields(fields, lines);
}

std::unique_ptr<cli::Command> logout_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kLogout);
  cmd->long_help =
      "Sign out by revoking the active account session or API key and removing credentials stored in the local CLI "
      "config.\n\n"
      "Logout leaves non-secret CLI configuration, local SSH key files, other API keys, registered account SSH keys, "
      "and connected services unchanged. If VORN_API_KEY supplies the active credential, remove it from the parent "
      "shell after logout. Inside ssh " +
      std::string(buildinfo::ssh_gateway_host()) +
      ", logout closes the connection and revokes its memory-only session credential.";
  cmd->args = cli::no_args();
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(
        self, false,
        [&](const Context& run_ctx, const api::Client& client, const output::Writer& out) {
          return logout(run_ctx, client, out, deps.env);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
