// Outbound network policy: the account's default, which new computers receive,
// and each computer's own, with the requests it blocked.
//
// The client checks a policy's mode and whether hosts are present, nothing more:
// which hosts are acceptable, how many and how they match is the service's call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// "network" with "default" (show, open, none, allowlist), "show", "denials" and "set".
inline constexpr cli::Summary kNetwork{.use = "network", .short_help = "Manage outbound network access"};
std::unique_ptr<cli::Command> network_command(const Dependencies& deps);

// {"allowed_hosts": hosts, "mode": mode} for a mode of exactly "open", "none" or
// "allowlist", with hosts for an allowlist only; otherwise an invalid_arguments
// failure. Hosts go out as typed.
Result<json::Value> checked_policy_body(std::string_view mode, const std::vector<std::string>& hosts);

// A computer's network view as PUT <computer>/network returns it: the same object
// with its network_policy normalised under "response.network.network_policy".
Result<json::Value> normalize_network(const json::Value& reply);

// "Network: <mode>" and, for a policy with hosts, "Allowed hosts: a, b".
Result<std::vector<std::string>> policy_lines(const json::Value& policy, std::string_view label);

// "<slug>  <status>  <visibility>", the policy lines, then the URL and the
// published port when the view has them.
Result<std::vector<std::string>> network_lines(const json::Value& view);

// The denials report of GET <computer>/network/denials as lines: the source and
// reset time, then one line per blocked host (or "No blocked outbound requests.").
Result<std::vector<std::string>> denial_lines(const json::Value& report);

}  // namespace vorn::command
