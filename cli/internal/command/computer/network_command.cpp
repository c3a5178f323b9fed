/*
 * Implements the network command tree and the helpers that build and read policies. The
 * account-default subcommands share account_default, which sends GET when no body is given and PUT
 * otherwise, then normalises and prints the reply. The per-computer show, denials and set
 * subcommands each fetch or replace a view and turn it into lines. checked_policy_body validates
 * arguments before any request. The readers validate the reply through ResponseFields, which
 * collects faults that a status check returns before any line is printed.
 */
#include "internal/command/computer/network_command.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/computer/computers.hpp"
#include "internal/output/output.hpp"
#include "platform/core/env.hpp"

namespace vorn::command {

namespace {

constexpr std::string_view kDefaultPath = "/api/network/default";
// These labels name the reply's path in error messages: a bad mode in the default reply is
// reported as "response.network_policy.mode".
constexpr std::string_view kDefaultLabel = "response.network_policy";
constexpr std::string_view kViewPolicyLabel = "response.network.network_policy";

// The separator goes only between items: {"a","b"} with ", " gives "a, b", and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// GET or PUT of the account default: the whole reply is the policy.
Status account_default(const Context& ctx, const api::Client& client, const output::Writer& out,
                       const std::optional<json::Value>& body) {
  // Whether a body is present picks the method. The printed policy is the one the server returns,
  // not the one that was sent.
  auto reply = client.json(ctx, body ? "PUT" : "GET", kDefaultPath, body);
  if (!reply) return fail(reply.error());
  auto policy = normalize_policy(*reply, kDefaultLabel);
  if (!policy) return fail(policy.error());
  // The human lines are read back from the normalised policy, so they and the JSON come from the
  // same object.
  auto lines = policy_lines(*policy, kDefaultLabel);
  if (!lines) return fail(lines.error());
  return out.fields(json::Value::map({{"network_policy", std::move(*policy)}}), *lines);
}

std::unique_ptr<cli::Command> default_show(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("show", "Show the account default");
  cmd->args = cli::exact_args(0);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(
        self, false,
        [](const Context& c, const api::Client& client, const output::Writer& out) {
          return account_default(c, client, out, std::nullopt);
        },
        deps, ctx);
  };
  return cmd;
}

// open, none and allowlist: the subcommand's word is the mode, its arguments the hosts.
std::unique_ptr<cli::Command> default_set(const Dependencies& deps, std::string_view mode) {
  // Only allowlist takes hosts, so only its usage line mentions them and only it requires at least
  // one argument.
  const bool allowlist = mode == "allowlist";
  auto cmd = std::make_unique<cli::Command>(std::string(mode) + (allowlist ? " [hosts...]" : ""),
                                            "Set the account default to " + std::string(mode));
  // checked_policy_body repeats this rule. set has no such argument rule for its hosts and depends
  // on that check.
  cmd->args = allowlist ? cli::minimum_args(1) : cli::exact_args(0);
  cmd->action = [deps, mode = std::string(mode)](const Context& ctx, cli::Command& self,
                                                 const std::vector<std::string>& args) -> Status {
    // The body is validated before run, so a bad invocation sends no request.
    auto body = checked_policy_body(mode, args);
    if (!body) return fail(body.error());
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return account_default(c, client, out, *body);
        },
        deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> default_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("default", "Manage the account default");
  cmd->add(default_show(deps));
  // Each mode becomes its own subcommand, and the subcommand's word is the mode sent in the body.
  for (std::string_view mode : {"open", "none", "allowlist"}) cmd->add(default_set(deps, mode));
  return cmd;
}

Status show_network(const Context& ctx, const api::Client& client, const output::Writer& out,
                    const std::string& computer) {
  auto view = get_network(ctx, client, computer);
  if (!view) return fail(view.error());
  auto lines = network_lines(*view);
  if (!lines) return fail(lines.error());
  return out.fields(json::Value::map({{"network", std::move(*view)}}), *lines);
}

Status show_denials(const Context& ctx, const api::Client& client, const output::Writer& out,
                    const std::string& computer) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  // A name that computer_path rejects fails before any request is made.
  auto reply = client.json(ctx, "GET", *path + "/network/denials");
  if (!reply) return fail(reply.error());
  auto lines = denial_lines(*reply);
  if (!lines) return fail(lines.error());
  return out.fields(json::Value::map({{"report", std::move(*reply)}}), *lines);
}

std::unique_ptr<cli::Command> set_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("set <computer> <mode> [hosts...]", "Set computer network access");
  // The computer and the mode are required; any further arguments are the hosts.
  cmd->args = cli::minimum_args(2);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    // Sent as typed, but never empty: PUT /api/computers//network is a path a
    // proxy that merges slashes would send somewhere else.
    const std::string& computer = args[0];
    if (trim_space(computer).empty()) return fail(invalid("computer is required"));
    auto path = computer_path(computer);
    if (!path) return fail(command_error(path.error()));
    // args[1] is the mode and everything after it the hosts. minimum_args(2) guarantees that both
    // indexes exist.
    auto body = checked_policy_body(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (!body) return fail(body.error());
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          // Every check above has already run, so a blank name, a bad path or a bad body sends
          // nothing.
          auto reply = client.json(c, "PUT", *path + "/network", *body);
          if (!reply) return fail(reply.error());
          // Only the policy is normalised here before network_lines reads the rest. A published
          // port of 70000 is printed by set yet refused by show, whose view comes from
          // get_network.
          auto view = normalize_network(*reply);
          if (!view) return fail(view.error());
          auto lines = network_lines(*view);
          if (!lines) return fail(lines.error());
          return out.fields(json::Value::map({{"network", std::move(*view)}}), *lines);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

Result<json::Value> checked_policy_body(std::string_view mode, const std::vector<std::string>& hosts) {
  // The comparison is exact, so "OPEN" or " open" is rejected rather than normalised.
  if (mode != "open" && mode != "none" && mode != "allowlist") {
    return fail(invalid("network mode must be open, allowlist, or none"));
  }
  if (mode == "allowlist" && hosts.empty()) return fail(invalid("allowlist requires at least one host"));
  if (mode != "allowlist" && !hosts.empty()) return fail(invalid(std::string(mode) + " does not accept hosts"));
  json::Value list = json::Value::array();
  // Hosts are pushed untouched, with blanks and duplicates included.
  for (const auto& host : hosts) list.push(host);
  return json::Value::map({{"allowed_hosts", std::move(list)}, {"mode", std::string(mode)}});
}

Result<json::Value> normalize_network(const json::Value& reply) {
  // A missing network_policy is passed on as null, so normalize_policy reports it under the view's
  // label.
  auto policy = normalize_policy(json::member_or_null(reply, "network_policy"), kViewPolicyLabel);
  if (!policy) return fail(policy.error());
  // The rest of the reply is copied unchanged, so extra fields such as uptime still reach the JSON
  // output.
  json::Value view = reply;
  view.set("network_policy", std::move(*policy));
  return view;
}

Result<std::vector<std::string>> policy_lines(const json::Value& policy, std::string_view label) {
  ResponseFields fields;
  std::string mode = fields.text(policy.find("mode"), std::string(label) + ".mode");
  std::vector<std::string> hosts = fields.string_list(policy.find("allowed_hosts"), std::string(label) + ".allowed_hosts");
  if (auto st = fields.status(); !st) return fail(st.error());
  // The mode line always comes first. The hosts line is added only for a non-empty list.
  std::vector<std::string> lines = {"Network: " + mode};
  if (!hosts.empty()) lines.push_back("Allowed hosts: " + joined(hosts, ", "));
  return lines;
}

Result<std::vector<std::string>> network_lines(const json::Value& view) {
  ResponseFields fields;
  std::string slug = fields.text(view.find("slug"), "response.network.slug");
  std::string status = fields.text(view.find("status"), "response.network.status");
  std::string visibility = fields.text(view.find("visibility"), "response.network.visibility");
  json::Value policy = fields.object(view.find("network_policy"), kViewPolicyLabel);
  // This first batch is checked before policy_lines runs, so a fault in slug, status, visibility
  // or the policy object is reported ahead of any fault inside the policy.
  if (auto st = fields.status(); !st) return fail(st.error());

  std::vector<std::string> lines = {slug + "  " + status + "  " + visibility};
  auto shown = policy_lines(policy, kViewPolicyLabel);
  if (!shown) return fail(shown.error());
  lines.insert(lines.end(), shown->begin(), shown->end());

  // The same ResponseFields is reused. The first check passed, so the second one can only report
  // the URL or the port.
  std::string url = fields.optional_text(view.find("public_url"), "response.network.public_url");
  const json::Value* port = view.find("published_port");
  std::int64_t published = fields.optional_integer(port, "response.network.published_port");
  if (auto st = fields.status(); !st) return fail(st.error());
  if (!url.empty()) lines.push_back("URL: " + url);
  // The raw member, not the integer read from it, decides whether the port line appears, so an
  // absent or null port prints nothing.
  if (port != nullptr && !port->is_null()) lines.push_back("Published port: " + std::to_string(published));
  return lines;
}

Result<std::vector<std::string>> denial_lines(const json::Value& report) {
  // The list is checked on its own first: without it there is nothing to show.
  auto denials = api::array(json::member_or_null(report, "denials"), "response.denials");
  if (!denials) return fail(denials.error());

  ResponseFields fields;
  std::string source = fields.text(report.find("source"), "response.source");
  std::string reset_at = fields.text(report.find("reset_at"), "response.reset_at");
  // capacity is read only to validate it: a missing or non-numeric capacity fails the whole report
  // even though no line shows it.
  fields.integer(report.find("capacity"), "response.capacity");
  std::vector<std::string> lines = {"Source: " + source + "  resets " + reset_at};
  for (std::size_t i = 0; i < denials->size(); ++i) {
    std::string label = element_label("response.denials", i);
    // A non-object element is recorded as a fault and the loop carries on. The reported fault
    // still names that element, as in response.denials[1].
    json::Value denial = fields.object((*denials)[i], label);
    std::int64_t count = fields.integer(denial.find("count"), label + ".count");
    std::string type = fields.text(denial.find("type"), label + ".type");
    std::string host = fields.text(denial.find("host"), label + ".host");
    std::string last = fields.text(denial.find("last_denied_at"), label + ".last_denied_at");
    // The count picks the noun: 1 gives "1 denial" and 3 gives "3 denials".
    lines.push_back(type + "  " + host + "  " + std::to_string(count) + (count == 1 ? " denial" : " denials") +
                    "  last " + last);
  }
  // Faults are checked only after the loop, so a report with any bad element prints no lines at
  // all.
  if (auto st = fields.status(); !st) return fail(st.error());
  // The empty-list line follows the header, so an empty report still shows its source and reset
  // time.
  if (denials->empty()) lines.push_back("No blocked outbound requests.");
  return lines;
}

std::unique_ptr<cli::Command> network_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kNetwork);
  cmd->add(default_command(deps));
  // show and denials reuse the one-computer wrapper, so the wrapper checks their name. set builds
  // its own two-or-more argument rule.
  cmd->add(one_computer_command(deps, "show [computer]", "Show computer network access", show_network));
  cmd->add(one_computer_command(deps, "denials [computer]", "Show blocked outbound requests", show_denials));
  cmd->add(set_command(deps));
  return cmd;
}

}  // namespace vorn::command
