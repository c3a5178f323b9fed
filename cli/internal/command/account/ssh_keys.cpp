/*
 * Builds the ssh-keys command group with list (alias ls) and revoke. list fetches /api/ssh-keys
 * and validates each entry into a one-line summary with ssh_key_line. The writer gets both those
 * lines and the reply's own fields, which the JSON mode prints. revoke checks the typed id locally
 * before anything else, then sends a DELETE with the id as typed and reports the parsed number.
 * Both actions go through run, which supplies the client and writer.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/account/account_commands.hpp"
#include "internal/command/command.hpp"
#include "internal/command/presentation.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {

namespace {

// Ids are listed as the service sends them, zero and negative ones included:
// only the shape is ours to check, the numbering is the service's.
Result<std::string> ssh_key_line(const json::Value& value, std::size_t index) {
  // Names the field in error messages, e.g. "response.ssh_keys[2].id".
  const std::string label = "response.ssh_keys[" + std::to_string(index) + "]";
  auto record = api::object(value, label);
  if (!record) return fail(record.error());
  // Field errors collect in f while reading goes on; the single f.status() check after all reads
  // returns the failure.
  ResponseFields f;
  std::int64_t id = f.integer(json::member_or_null(*record, "id"), label + ".id");
  std::string algorithm = f.text(json::member_or_null(*record, "algorithm"), label + ".algorithm");
  std::string fingerprint = f.text(json::member_or_null(*record, "fingerprint"), label + ".fingerprint");
  std::string created_at = f.text(json::member_or_null(*record, "created_at"), label + ".created_at");
  // Uses find so a missing member is allowed. Missing, null or "" all leave the string empty,
  // which prints as "never used".
  std::string last_used_at = f.optional_text(record->get().find("last_used_at"), label + ".last_used_at");
  bool current = false;
  // current is optional: missing or null leaves false, and only a present, non-null value must be
  // a boolean.
  if (const json::Value& mark = json::member_or_null(*record, "current"); !mark.is_null()) current = f.boolean(mark, label + ".current");
  if (auto st = f.status(); !st) return fail(st.error());

  std::string line = std::to_string(id) + "  " + algorithm + "  " + fingerprint;
  if (current) line += "  current";
  line += "  created " + human_timestamp(created_at);
  // A non-empty last_used_at goes through human_timestamp, e.g. "2025-02-01T12:30:00+02:00"
  // becomes "last used 2025-02-01 10:30 UTC".
  line += last_used_at.empty() ? std::string("  never used") : "  last used " + human_timestamp(last_used_at);
  return line;
}

Status list_ssh_keys(const Context& ctx, const api::Client& client, const output::Writer& out) {
  auto reply = client.json(ctx, "GET", "/api/ssh-keys");
  if (!reply) return fail(reply.error());
  auto keys = api::array(json::member_or_null(*reply, "ssh_keys"), "response.ssh_keys");
  if (!keys) return fail(keys.error());
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    auto line = ssh_key_line((*keys)[i], i);
    if (!line) return fail(line.error());
    lines.push_back(std::move(*line));
  }
  // An empty array still gives the human mode one line to print.
  if (lines.empty()) lines.emplace_back("No SSH keys.");
  return out.fields(moved_member_fields(*reply, "ssh_keys"), lines);
}

std::unique_ptr<cli::Command> list_ssh_keys_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("list", "List account SSH keys");
  cmd->aliases = {"ls"};
  cmd->args = cli::no_args();
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(self, false, list_ssh_keys, deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> revoke_ssh_key_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("revoke [id]", "Revoke an account SSH key");
  cmd->args = cli::exact_args(1);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    // Checked before the runner, so a mistyped id needs no credential and builds no client.
    auto id = positive_integer(args[0], "SSH key id");
    if (!id) return fail(id.error());
    // The path carries the id as typed ("007"); the service decides what it names.
    std::string path = "/api/ssh-keys/" + escape_path_segment(args[0]);
    std::int64_t number = *id;
    return run(
        self, false,
        [&path, number](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto reply = client.json(c, "DELETE", path);
          if (!reply) return fail(reply.error());
          return out.success(json::Value::map({{"revoked", true}, {"id", number}}),
                             "Revoked SSH key " + std::to_string(number));
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

// The group takes its name from kSshKeys and owns the list and revoke subcommands built here.
std::unique_ptr<cli::Command> ssh_keys_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kSshKeys);
  cmd->add(list_ssh_keys_command(deps));
  cmd->add(revoke_ssh_key_command(deps));
  return cmd;
}

}  // namespace vorn::command
