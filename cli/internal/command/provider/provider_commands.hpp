// codex, claude, grok and pi: the coding-agent provider credentials the account
// holds, one per provider. Each group has login (the provider's own tool in a
// temporary guest computer, provider_guest.hpp), status and logout.
//
// The service keeps the credentials and reports their health; the record is
// validated here and otherwise passed on as received. Every malformed reply is
// the invalid-response error naming the first bad field path
// ("response.provider_credentials[1].health.state").
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "internal/command/terminal/terminal_command.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// codex, claude, grok, pi: the registration order and the only names a
// credential record may carry.
inline constexpr std::array<cli::Summary, 4> kProviders{{
    {.use = "codex", .short_help = "Manage codex credentials"},
    {.use = "claude", .short_help = "Manage claude credentials"},
    {.use = "grok", .short_help = "Manage grok credentials"},
    {.use = "pi", .short_help = "Manage pi credentials"},
}};
// The names of kProviders, in their order.
const std::vector<std::string>& provider_names();

// What a provider login relies on that tests replace.
struct ProviderLoginSeams {
  // The interactive session in the guest; empty: run_terminal_session.
  TerminalSessionRunner session;
  // What a Grok credential must name (normalize_grok_credential).
  std::string grok_issuer;
  std::string grok_client_id;
};

// The real session and the build's Grok settings.
ProviderLoginSeams default_provider_login_seams();

// The four groups in registration order, each built by provider_command.
std::vector<std::unique_ptr<cli::Command>> provider_commands(const Dependencies& deps);
std::vector<std::unique_ptr<cli::Command>> provider_commands(const Dependencies& deps,
                                                             const ProviderLoginSeams& seams);

// One of kProviders with login, status and logout. Only pi's login takes an
// argument (at most one: the Pi provider).
std::unique_ptr<cli::Command> provider_command(const cli::Summary& provider, const Dependencies& deps,
                                               const ProviderLoginSeams& seams);
std::unique_ptr<cli::Command> provider_status_command(const std::string& name, const Dependencies& deps);

// A credential record: id a number; provider one of the four names; host a
// string (empty allowed); credential_type, created_at, updated_at non-blank;
// integrations, when the key is there, an array of non-blank strings; health a
// health record, which replaces the member in the returned copy.
Result<json::Value> normalize_provider_credential(const json::Value& value, std::string_view label);

// A health record: state one of checking, healthy, degraded, reauth_required;
// the time and error members strings or null when present; integrations, when
// the key is there, an object of health records (label "<label>.integrations.<name>").
Result<json::Value> normalize_provider_health(const json::Value& value, std::string_view label);

// The state of the record's health, validated under "<label>.health".
Result<std::string> provider_health_state(const json::Value& record, std::string_view label);

// The integrations of the credential's health whose state is not "healthy",
// sorted byte-wise; none without a credential or without integrations.
Result<std::vector<std::string>> failing_provider_integrations(const std::optional<json::Value>& record);

// The summary line of status for a state ("not_connected" without a credential).
std::string provider_status(std::string_view name, std::string_view state, const std::vector<std::string>& failing);

}  // namespace vorn::command
