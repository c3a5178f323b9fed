// GitHub installations of the service's GitHub App: `github list`, `github
// disconnect` and `integrate github`, which starts an installation in the
// browser and waits until the service has recorded it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "internal/output/output.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

struct GithubInstallation {
  std::int64_t id = 0;  // greater than 0
  std::string login;    // non-blank, trimmed
  json::Value values;   // the object as the service sent it

  // The service's object unchanged, keys sorted and "<", ">" and "&" escaped
  // wherever it is written: a login or a URL in it may hold them.
  json::Value to_json() const;
};

// By value: a record handed over (std::move) is kept without a copy.
Result<GithubInstallation> decode_github_installation(json::Value value, std::string_view label);

// GET /api/github/installations, every element decoded.
Result<std::vector<GithubInstallation>> github_installations(const Context& ctx, const api::Client& client);

// Whatever positive_integer accepts ("12", "+5") names an ID, never a login;
// any other text is compared with each login, untrimmed, under per-code-point
// simple case folding. The first match, or none.
std::optional<GithubInstallation> match_github_installation(std::string_view text,
                                                            const std::vector<GithubInstallation>& installations);

// The two texts are equal code point by code point under simple case folding
// (one code point never folds to several, so "ß" is not "ss"). Bytes that are
// no UTF-8 only equal themselves.
bool github_login_equal(std::string_view a, std::string_view b);

struct GithubIntegration {
  std::string install_url;
  std::int64_t session_id = 0;
  std::string expires_at;
};

// POST /api/github/connect, without a body.
Result<GithubIntegration> begin_github_integration(const Context& ctx, const api::Client& client);

// Polls the session until it yields an installation (the first reply may),
// reports "failed" or "expired" (the timed-out failure), a request fails or the
// context ends (its error). Between polls it waits `pause` or until the context
// ends, whichever comes first.
Result<GithubInstallation> wait_for_github(const Context& ctx, const api::Client& client, std::int64_t session_id,
                                           std::chrono::nanoseconds pause = std::chrono::seconds(1));

// The failure as the command ends with it: normalised, replaced by the
// timed-out failure once the integration's own deadline has passed (even when
// the user interrupted too), and in JSON mode written as the error frame on
// standard output with a bare exit status returned.
vorn::Error integration_error(const output::Writer& out, const vorn::Error& failure, const Context& integration);

// `github` (list, disconnect).
inline constexpr cli::Summary kGithub{.use = "github", .short_help = "Manage GitHub installations"};
std::unique_ptr<cli::Command> github_command(const Dependencies& deps);
// `integrate` (github), after `github` in the tree.
inline constexpr cli::Summary kIntegrate{.use = "integrate", .short_help = "Connect external services"};
std::unique_ptr<cli::Command> integrate_command(const Dependencies& deps);

}  // namespace vorn::command
