/*
 * Implements `access logs`. The computer and the --tail and --since flags are checked before any
 * request is sent. One GET then fetches <computer path>/access-logs with the built query, and
 * decode_access_logs turns the reply into both a JSON envelope and human lines. All decoding goes
 * through one ResponseFields collector, and its first failure ends the entry loop and is returned,
 * so a bad reply prints nothing. The entries move from the reply into the envelope only after
 * every entry has passed.
 */
#include "internal/command/service/access.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/presentation.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {

namespace {

// Inclusive upper bound of --tail; the error text of the range check repeats the same 200.
constexpr std::int64_t kMaxTail = 200;

std::string word(bool value) { return value ? "true" : "false"; }

// "none" without an actor; "<email>#<id>" or "member:<id>" with one.
std::string actor_text(ResponseFields& fields, const json::Value& entry, const std::string& label) {
  // An absent actor and a null actor both give "none"; any other value that is not an object
  // records a failure.
  auto actor = fields.optional_object(entry.find("actor"), label + ".actor");
  if (!actor) return "none";
  // Once an actor object exists, its member_id is required. A failure here is recorded before the
  // entry's timestamp is read, so this failure is the one reported.
  std::int64_t member = fields.integer(actor->find("member_id"), label + ".actor.member_id");
  std::string email = fields.optional_text(actor->find("email"), label + ".actor.email");
  return email.empty() ? "member:" + std::to_string(member) : email + "#" + std::to_string(member);
}

Status show_access_logs(const Context& ctx, const api::Client& client, const output::Writer& out,
                        const std::string& path, const std::string& query) {
  auto reply = client.json(ctx, "GET", path + "/access-logs?" + query);
  if (!reply) return fail(reply.error());
  auto logs = decode_access_logs(std::move(*reply));
  if (!logs) return fail(logs.error());
  if (out.json()) return out.json_value(logs->envelope);
  return out.fields(json::Value(), logs->lines);
}

std::unique_ptr<cli::Command> logs_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("logs [computer]", "Show public access logs");
  cmd->args = cli::maximum_args(1);
  // Tail defaults to 100 both here and in get_int's fallback, so leaving out the flag sends
  // tail=100.
  cmd->flags().add_int("tail", 0, 100, "Maximum entries");
  cmd->flags().add_string("since", 0, "", "RFC3339 lower bound");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto computer = required(args, 0, "computer");
    if (!computer) return fail(computer.error());
    auto path = computer_path(*computer);
    if (!path) return fail(command_error(path.error()));
    std::int64_t tail = self.get_int("tail").value_or(100);
    // Values such as 0 or 201 fail as invalid arguments before any request is sent.
    if (tail < 1 || tail > kMaxTail) return fail(invalid("tail must be between 1 and 200"));
    // The service reads --since; the client only keeps it from changing the query.
    std::string since = self.get_string("since").value_or("");
    std::string query = "tail=" + std::to_string(tail);
    // The since value is only escaped, never parsed: "a b:+" goes out as since=a+b%3A%2B, and an
    // empty value leaves the parameter out.
    if (!since.empty()) query += "&since=" + escape_query(since);
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return show_access_logs(c, client, out, *path, query);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

Result<AccessLogs> decode_access_logs(json::Value reply) {
  ResponseFields fields;
  // Retention is read first, then the redacted fields, then the entries, so when several members
  // are bad, this order decides which failure is reported.
  std::string retention = fields.text(reply.find("retention"), "response.retention");
  std::vector<std::string> redacted = fields.string_list(reply.find("redacted_fields"), "response.redacted_fields");
  std::span<const json::Value> entries = fields.values(reply.find("entries"), "response.entries");

  // Retention comes back trimmed, so " 7d " prints as "Retention: 7d". With no entries, these two
  // lines are the whole output.
  std::vector<std::string> lines = {"Retention: " + retention, "Entries: " + std::to_string(entries.size())};
  // The loop stops at the first failing entry, so later entries are never read and cannot change
  // the error.
  for (std::size_t i = 0; i < entries.size() && !fields.failed(); ++i) {
    std::string label = element_label("response.entries", i);
    const json::Value& entry = fields.object(entries[i], label);
    std::string actor = actor_text(fields, entry, label);
    std::string timestamp = fields.text(entry.find("timestamp"), label + ".timestamp");
    std::string method = fields.text(entry.find("method"), label + ".method");
    std::string path = fields.text(entry.find("path"), label + ".path");
    std::int64_t status = fields.integer(entry.find("status"), label + ".status");
    std::int64_t duration = fields.integer(entry.find("duration_ms"), label + ".duration_ms");
    std::string visibility = fields.text(entry.find("visibility"), label + ".visibility");
    bool warmup = fields.boolean(entry.find("warmup_attempted"), label + ".warmup_attempted");
    bool proxied = fields.boolean(entry.find("proxied"), label + ".proxied");
    // The human line shows the trimmed visibility while the envelope keeps the entry as sent.
    // human_timestamp shows an RFC 3339 time in UTC, so 09:05+01:00 becomes 08:05 UTC.
    lines.push_back(human_timestamp(timestamp) + "  " + method + " " + path + "  " + std::to_string(status) + "  " +
                    std::to_string(duration) + "ms  " + visibility + "  wake=" + word(warmup) +
                    "  proxy=" + word(proxied) + "  actor=" + actor);
  }
  if (auto st = fields.status(); !st) return fail(st.error());

  json::Value redacted_list = json::Value::array();
  for (auto& field : redacted) redacted_list.push(std::move(field));
  // The entries move from the reply into the envelope: they are checked, not copied.
  json::Value envelope = json::Value::record();
  envelope.set("success", true);
  envelope.set("retention", std::move(retention));
  envelope.set("redacted_fields", std::move(redacted_list));
  // This dereference is reached only when entries was read as an array, because any failure
  // returned above.
  envelope.set("entries", std::move(*reply.find("entries")));
  return AccessLogs{std::move(envelope), std::move(lines)};
}

std::unique_ptr<cli::Command> access_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kAccess);
  cmd->add(logs_command(deps));
  return cmd;
}

}  // namespace vorn::command
