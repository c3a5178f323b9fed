/*
 * Fetches the signed-in owner and the account capabilities from the service, checks every field it
 * shows, and renders each reply as human lines or JSON. show_identity and show_capabilities are
 * the bodies that the whoami and capabilities commands hand to run. capabilities_command first
 * checks the top-level objects of the reply. It then builds the lines through a ResponseFields
 * reader, which keeps the first failure and returns it at the end. That means one faulty field
 * reports one path and prints nothing.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/response_fields.hpp"
#include "internal/command/account/account_commands.hpp"
#include "internal/command/command.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {

namespace {

// An empty list gives an empty string, and one item gets no separator. For example, {"a","b"} with
// ", " gives "a, b".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

// A protocol list of the direct-public modes: compact, and a word rather than
// nothing when a mode allows none.
std::string list_label(const std::vector<std::string>& items) {
  // For example, ["tcp","udp"] gives "tcp,udp", and [] gives "none".
  return items.empty() ? std::string("none") : joined(items, ",");
}

// The owner must be an object with a non-empty string email, checked in that order, so a missing
// owner is reported before a missing email.
Status show_identity(const Context& ctx, const api::Client& client, const output::Writer& out) {
  auto reply = client.json(ctx, "GET", "/api/auth/whoami");
  if (!reply) return fail(reply.error());
  auto owner = api::object(json::member_or_null(*reply, "owner"), "response.owner");
  if (!owner) return fail(owner.error());
  auto email = api::string(json::member_or_null(*owner, "email"), "response.owner.email");
  if (!email) return fail(email.error());
  // The credential kind comes from the environment the client runs with, not from the reply.
  auto kind = credential_kind(client.env());
  if (!kind) return fail(kind.error());
  // JSON output gets only the email and the kind. The human view is the single line "email
  // (kind)".
  return out.fields(json::Value::map({{"email", *email}, {"credential_kind", *kind}}), {*email + " (" + *kind + ")"});
}

// The human lines of a capabilities reply. Every field a line uses is checked,
// even in JSON mode, so a script never gets a reply the human view would refuse.
Result<std::vector<std::string>> capability_lines(const json::Value& reply, std::string_view default_visibility) {
  // f remembers the first failed read. Later reads return zero values, and f.status() below
  // reports that first failure.
  ResponseFields f;
  std::vector<std::string> lines;
  lines.push_back("Default visibility: " + std::string(default_visibility));

  // The lines are thrown away after a failure, so none of the reads below
  // needs to look at it: the reader returns zero values from then on.
  if (const json::Value& limit = json::member_or_null(json::member_or_null(reply, "computer_quota"), "limit"); !limit.is_null()) {
    lines.push_back("Computer quota: " + std::to_string(f.integer(limit, "response.computer_quota.limit")));
  }

  // The allocation object is required, even though each of its members is optional.
  const json::Value& allocation = f.object(json::member_or_null(json::member_or_null(reply, "resources"), "allocation"), "response.resources.allocation");
  struct Part {
    std::string_view key, unit;
  };
  // The order of this table fixes the order in the line, whatever the key order of the reply.
  static constexpr Part kParts[] = {{"vcpu", "vCPU"},
                                    {"guest_memory_ceiling_mib", "MiB memory ceiling"},
                                    {"guest_memory_bootstrap_mib", "MiB bootstrap"}};
  std::vector<std::string> parts;
  for (const auto& part : kParts) {
    const json::Value& value = json::member_or_null(allocation, part.key);
    if (value.is_null()) continue;
    std::int64_t n = f.integer(value, "response.resources.allocation." + std::string(part.key));
    parts.push_back(std::to_string(n) + " " + std::string(part.unit));
  }
  // The line appears when at least one part is present. With only a 2048 ceiling it reads
  // "Computer resources: 2048 MiB memory ceiling".
  if (!parts.empty()) lines.push_back("Computer resources: " + joined(parts, ", "));
  if (const json::Value& memory = json::member_or_null(allocation, "account_memory_allocation_mib"); !memory.is_null()) {
    std::int64_t n = f.integer(memory, "response.resources.allocation.account_memory_allocation_mib");
    lines.push_back("Account memory: " + std::to_string(n) + " MiB shared across active computers");
  }

  const json::Value& lifecycle = json::member_or_null(reply, "lifecycle");
  // show_capabilities has already checked that lifecycle is an object. A missing or blank member
  // makes f.text record a failure.
  std::string idle = f.text(lifecycle.find("idle_ttl"), "response.lifecycle.idle_ttl");
  std::string cold = f.text(lifecycle.find("cold_persistence"), "response.lifecycle.cold_persistence");
  std::string wake = f.text(lifecycle.find("external_http_wake"), "response.lifecycle.external_http_wake");
  lines.push_back("Idle TTL: " + idle);
  lines.push_back("Cold storage: " + cold);
  lines.push_back("HTTP wake: " + wake);

  const json::Value& transfers = json::member_or_null(reply, "transfers");
  // Each transfer limit is required and reported under its own path, for example
  // response.transfers.archive_entries.
  auto transfer = [&](std::string_view key) {
    return std::to_string(f.integer(transfers.find(key), "response.transfers." + std::string(key)));
  };
  std::string file = transfer("single_file_bytes");
  std::string archive = transfer("archive_payload_bytes");
  std::string entries = transfer("archive_entries");
  std::string request = transfer("upload_request_bytes");
  std::string stdin_bytes = transfer("exec_stream_stdin_bytes");
  lines.push_back("Transfers: " + file + " bytes/file, " + archive + " bytes/archive, " + entries + " entries, " +
                  request + " bytes/request, " + stdin_bytes + " bytes exec stdin");

  const json::Value& network = json::member_or_null(reply, "network");
  // An empty protocol list is allowed and leaves the text before "; CONNECT" empty.
  std::vector<std::string> protocols = f.string_list(network.find("protocols"), "response.network.protocols");
  std::vector<std::string> ports;
  std::span<const json::Value> port_values = f.values(network.find("connect_ports"), "response.network.connect_ports");
  for (std::size_t i = 0; i < port_values.size(); ++i) {
    // The index goes into the path, so a bad second port is reported as connect_ports[1].
    std::int64_t port = f.integer(port_values[i], "response.network.connect_ports[" + std::to_string(i) + "]");
    ports.push_back(std::to_string(port));
  }
  std::int64_t hosts = f.integer(network.find("allowed_host_limit"), "response.network.allowed_host_limit");
  lines.push_back("Network: " + joined(protocols, ", ") + "; CONNECT " + joined(ports, ", ") + "; " +
                  std::to_string(hosts) + " allowed hosts");

  constexpr std::string_view kModes = "response.network.direct_public_protocols_by_mode";
  // The mode object and all three lists are required. A list may be empty, which list_label shows
  // as "none".
  const json::Value& modes = f.object(network.find("direct_public_protocols_by_mode"), kModes);
  auto mode = [&](std::string_view key) {
    return list_label(f.string_list(modes.find(key), std::string(kModes) + "." + std::string(key)));
  };
  std::string open = mode("open");
  std::string allowlist = mode("allowlist");
  std::string none = mode("none");
  lines.push_back("Direct public: open=" + open + "; allowlist=" + allowlist + "; none=" + none);

  // Any failure recorded above is returned here, and the lines built so far are thrown away.
  if (auto st = f.status(); !st) return fail(st.error());
  return lines;
}

Status show_capabilities(const Context& ctx, const api::Client& client, const output::Writer& out) {
  auto reply = client.json(ctx, "GET", "/api/capabilities");
  if (!reply) return fail(reply.error());
  // These objects are checked before default_visibility and in this order, so the first missing
  // one in this order is the one reported. computer_quota must be an object even though its limit
  // is optional.
  for (std::string_view key : {"resources", "computer_quota", "lifecycle", "transfers", "network"}) {
    auto object = api::object(json::member_or_null(*reply, key), "response." + std::string(key));
    if (!object) return fail(object.error());
  }
  auto visibility = api::string(json::member_or_null(*reply, "default_visibility"), "response.default_visibility");
  if (!visibility) return fail(visibility.error());
  // The lines are built in JSON mode too, so a reply fails the same way in both views.
  auto lines = capability_lines(*reply, *visibility);
  if (!lines) return fail(lines.error());
  // In JSON mode the whole reply is written unchanged, including members no line uses.
  return out.fields(*reply, *lines);
}

}  // namespace

// The command takes no positional arguments. deps is captured by value, so the action keeps its
// own copy.
std::unique_ptr<cli::Command> whoami_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kWhoami);
  cmd->args = cli::no_args();
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(self, false, show_identity, deps, ctx);
  };
  return cmd;
}

// Built the same way as whoami, with show_capabilities as the body.
std::unique_ptr<cli::Command> capabilities_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kCapabilities);
  cmd->args = cli::no_args();
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(self, false, show_capabilities, deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
