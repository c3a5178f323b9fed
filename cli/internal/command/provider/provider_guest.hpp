// A provider login: the provider's own tool runs its login in a temporary,
// private, blank computer (the guest) through a remote terminal, so nothing of
// it runs on the workstation; the credential it produced is then read, checked
// and stored with the service.
//
// The guest is deleted on every way out once its id is known, under a context
// that is never cancelled and with further signals held off, so neither the
// user's interrupt nor a second one leaves it behind. One whose id never came
// (or came as "." or "..", which would address the collection) is left to the
// service's own deletion after 30 minutes, asked for in the creation body.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "internal/command/provider/provider_commands.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace vorn::command {

// Where the tools work and write their credential file inside the guest.
inline constexpr std::string_view kProviderLoginDir = "/home/velkin/.velkin/provider-login";
inline constexpr std::string_view kProviderAuthFile = "/home/velkin/.velkin/provider-login/auth.json";
inline constexpr std::string_view kProviderConfigHome = "/home/velkin/.velkin/provider-login/.config";

// The login action of a provider group, checks in this order: --json, the
// consoles, then through the runner (the stored login's client outside account
// SSH) a stored login session, the probe of the stored credentials, and
// login_guest_provider.
Status provider_login(cli::Command& cmd, const Context& ctx, const std::string& provider,
                      const std::string& pi_provider, const Dependencies& deps, const ProviderLoginSeams& seams);

// The Pi provider check, the guest's creation, capture, the storage of the
// credential and the guest's deletion.
Status login_guest_provider(const Context& ctx, const api::Client& client, const std::string& provider,
                            std::string_view pi_provider, const Dependencies& deps, const ProviderLoginSeams& seams);

// The shell script that runs the provider's login tool in the guest, before it
// is quoted into the terminal's command line; "unsupported provider: <name>"
// (invalid_arguments, 2) for a name that is none of the four.
Result<std::string> provider_login_script(std::string_view provider, std::string_view pi_provider);

// One login in one guest.
struct ProviderGuest {
  const api::Client& client;
  const Dependencies& deps;
  std::string id;  // the guest computer's
  std::string provider;
  std::string pi_provider;  // trimmed; may be empty
  const ProviderLoginSeams& seams;

  // Runs the login in the guest's terminal and returns the credential as JSON
  // text: Claude's from the transcript, the others' from their file.
  Result<std::string> capture(const Context& ctx) const;
};

}  // namespace vorn::command
