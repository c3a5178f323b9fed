#include "internal/command/provider/provider_guest.hpp"

#include <optional>
#include <utility>

#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/provider/provider_credential.hpp"
#include "internal/command/shell_quote.hpp"
#include "internal/command/terminal/terminal_session.hpp"
#include "internal/config/config.hpp"
#include "internal/output/output.hpp"
#include "internal/processsignal/processsignal.hpp"
#include "platform/core/env.hpp"
#include "platform/sys/signals.hpp"

namespace vorn::command {

namespace {

vorn::Error interactive_required(std::string message) {
  return output::make_error(std::move(message), output::code::kInteractiveRequired, 2);
}

// Private, blank, reachable for the tool's own sign-in, and gone after half an
// hour even if this run never gets to delete it.
json::Value guest_body() {
  return json::Value::record({{"blank", true},
                              {"visibility", "private"},
                              {"auto_delete_after", "30m"},
                              {"network_policy", json::Value::record({{"mode", "open"},
                                                                      {"allowed_hosts", json::Value::array()}})}});
}

// Deletes the guest when it goes out of scope, however that happens; finish()
// is the ordinary way out, which reports a failed deletion with the result.
// Created as soon as the guest's id is known and holding further signals off
// from then on: a second interrupt while the deletion runs (or before it has
// begun) would otherwise kill the process and leave the guest behind.
class GuestDeletion {
 public:
  GuestDeletion(const api::Client& client, std::string path)
      : client_(client), path_(std::move(path)), hold_(processsignal::hold_for_cleanup()) {}
  GuestDeletion(const GuestDeletion&) = delete;
  GuestDeletion& operator=(const GuestDeletion&) = delete;
  ~GuestDeletion() {
    if (!done_) (void)remove();
  }

  Status finish(const Status& result) {
    auto removed = remove();
    if (removed) return result;
    return fail(with_cleanup_failure(result, "failed to delete temporary provider login computer: " +
                                                 removed.error().text()));
  }

 private:
  // Never under the command's context: a cancelled command deletes its guest too.
  Status remove() {
    done_ = true;
    auto reply = client_.json(Context::background(), "DELETE", path_);
    if (!reply) return fail(reply.error());
    return ok();
  }

  const api::Client& client_;
  std::string path_;
  sys::SignalHold hold_;
  bool done_ = false;
};

Result<int> run_session(const ProviderLoginSeams& seams, const Context& ctx, const api::Client& client,
                        const Dependencies& deps, TerminalOptions options) {
  if (seams.session) return seams.session(ctx, client, deps, std::move(options));
  return run_terminal_session(ctx, client, deps, std::move(options));
}

}  // namespace

Status provider_login(cli::Command& cmd, const Context& ctx, const std::string& provider,
                      const std::string& pi_provider, const Dependencies& deps, const ProviderLoginSeams& seams) {
  const std::string refusal = provider + " login requires an interactive terminal";
  if (writer_json(cmd)) return fail(interactive_required(refusal + "; run vorn " + provider + " login without --json"));
  // Here, before the runner: the session would refuse a missing console only
  // after a guest had been made, and in its own words.
  if (!deps.input_tty || !deps.output_tty) return fail(interactive_required(refusal));

  // The guest's terminal and files are reached with the person's own session;
  // outside account SSH an API key in the environment is not used for that.
  const bool account_ssh = ssh_account_session(deps.env);
  return run(
      cmd, !account_ssh,
      [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
        if (!account_ssh) {
          auto file = config::load(deps.env);
          if (!file) return fail(file.error());
          if (!file->session) {
            return fail(output::make_error("interactive WorkOS login required; run vorn login",
                                           output::code::kAuthenticationRequired, 1));
          }
        }
        // A credential the service refuses fails here, before a guest is made.
        if (auto probe = client.json(c, "GET", "/api/provider-credentials"); !probe) return fail(probe.error());
        if (auto st = login_guest_provider(c, client, provider, pi_provider, deps, seams); !st) return st;
        return out.success(json::Value::map({{"provider", provider}, {"connected", true}}), "Connected " + provider);
      },
      deps, ctx);
}

Status login_guest_provider(const Context& ctx, const api::Client& client, const std::string& provider,
                            std::string_view pi_provider, const Dependencies& deps, const ProviderLoginSeams& seams) {
  const std::string pi(trim_space(pi_provider));
  if (provider == "pi" && !pi.empty() && !pi_providers().contains(pi)) {
    return fail(invalid("unsupported Pi provider: " + pi));
  }

  auto created = client.json(ctx, "POST", "/api/computers", guest_body());
  if (!created) return fail(created.error());
  ResponseFields fields;
  const std::string id = fields.text(created->find("id"), "response.computer.id");
  if (auto st = fields.status(); !st) return st;
  // "." or ".." would make the deletion address the collection; no request
  // goes to such a path, and the guest is left to its automatic deletion.
  if (auto segment = response_path_segment(id, "response.computer.id"); !segment) return fail(segment.error());
  auto path = computer_path(id);
  if (!path) return fail(path.error());

  GuestDeletion deletion(client, *path);
  std::string credential;
  Status result = [&]() -> Status {
    if (auto record = normalize_computer(*created, "response.computer"); !record) return fail(record.error());
    ProviderGuest guest{client, deps, id, provider, pi, seams};
    auto captured = guest.capture(ctx);
    if (!captured) return fail(captured.error());
    credential = std::move(*captured);
    auto stored = client.json(ctx, "PUT", "/api/provider-credentials/" + escape_path_segment(provider),
                              json::Value::record({{"auth_json", credential}}));
    if (!stored) return fail(stored.error());
    return ok();
  }();
  result = deletion.finish(result);
  // A service that echoes the request in its error would otherwise print the credential.
  if (!result) return fail(redact_credentials(result.error(), credential));
  return ok();
}

Result<std::string> provider_login_script(std::string_view provider, std::string_view pi_provider) {
  const std::string dir = shell_quote(kProviderLoginDir);
  const std::string start = "install -d -m 0700 " + dir + " && cd " + dir + " && exec ";
  if (provider == "codex") {
    return start + "env CODEX_HOME=" + dir + " codex login -c " + shell_quote("cli_auth_credentials_store=\"file\"") +
           " --device-auth";
  }
  if (provider == "claude") {
    // Credentials of the guest's environment would make the tool skip the login.
    return start + "env -u ANTHROPIC_API_KEY -u ANTHROPIC_AUTH_TOKEN -u CLAUDE_CODE_OAUTH_TOKEN HOME=" + dir +
           " USERPROFILE=" + dir + " XDG_CONFIG_HOME=" + shell_quote(kProviderConfigHome) + " claude setup-token";
  }
  if (provider == "grok") return start + "env -u XAI_API_KEY GROK_HOME=" + dir + " grok login --oauth --device-auth";
  if (provider == "pi") {
    std::string script = start + "pi-ai login";
    if (!pi_provider.empty()) script += " " + shell_quote(pi_provider);
    return script;
  }
  return fail(invalid("unsupported provider: " + std::string(provider)));
}

Result<std::string> ProviderGuest::capture(const Context& ctx) const {
  auto script = provider_login_script(provider, pi_provider);
  if (!script) return fail(script.error());

  // Claude shows its token on the terminal: the user sees the cleaned output
  // on standard error up to the token, never the token itself.
  std::optional<ClaudeOutput> claude;
  if (provider == "claude") claude.emplace(*deps.err);
  TerminalOptions options;
  options.computer = id;
  options.command = "/bin/bash -lc " + shell_quote(*script);
  options.progress = "Opening " + provider + " login";
  if (claude) options.remote_output = &*claude;
  auto status = run_session(seams, ctx, client, deps, std::move(options));
  std::optional<ClaudeOutput::Finished> transcript;
  if (claude) transcript = claude->finish();

  if (!status) return fail(status.error());
  if (transcript && !transcript->display) return fail(transcript->display.error());
  if (*status == 130) return fail(output::make_error("command interrupted", output::code::kInterrupted, 130));
  if (*status != 0) {
    return fail(output::make_error(provider + " login exited with status " + std::to_string(*status),
                                   output::code::kAPIError, *status));
  }
  if (transcript) return claude_credential_json(transcript->cleaned);

  // Also after a detach: a tool that had not finished has written no file, or
  // not a whole one, and the read or the check fails.
  auto path = computer_path(id);
  if (!path) return fail(path.error());
  auto file = client.bytes(ctx, "GET", *path + "/files/read?path=" + escape_query(kProviderAuthFile));
  if (!file) return fail(file.error());
  if (provider == "grok") return normalize_grok_credential(*file, seams.grok_issuer, seams.grok_client_id);
  if (provider == "pi") {
    if (auto st = validate_pi_credential(*file, pi_provider); !st) return fail(st.error());
  }
  return std::move(*file);
}

}  // namespace vorn::command
