/*
 * Implements api-keys with list, create and revoke subcommands. Each handler sends one request,
 * checks the reply's shape through the api helpers and ResponseFields, then writes a JSON record
 * and text lines through output::Writer. Checks come before any output, so a malformed record
 * fails the command without printing partial lines.
 */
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

// Every api-keys action acts as the stored login: a VORN_API_KEY in the
// environment is often a narrower key (a CI job's), and the keys an account
// manages are those of the person signed in here.
constexpr bool kStoredOnly = true;

// What a key record shows; the record itself travels on unchanged in the reply.
struct ApiKey {
  // An empty expires_at means no expiry is shown.
  std::string id, name, created_at, expires_at;
};

// id, name and created_at are read as required text and the two timestamps as optional;
// ResponseFields gathers field errors while reading, and status() turns them into one failure
// afterwards.
Result<ApiKey> normalize_api_key(const json::Value& value, std::string_view label) {
  auto record = api::object(value, label);
  if (!record) return fail(record.error());
  const std::string prefix = std::string(label) + ".";
  ResponseFields f;
  ApiKey key;
  key.id = f.text(json::member_or_null(*record, "id"), prefix + "id");
  key.name = f.text(json::member_or_null(*record, "name"), prefix + "name");
  key.created_at = f.text(json::member_or_null(*record, "created_at"), prefix + "created_at");
  key.expires_at = f.optional_text(record->get().find("expires_at"), prefix + "expires_at");
  (void)f.optional_text(record->get().find("last_used_at"), prefix + "last_used_at");
  if (auto st = f.status(); !st) return fail(st.error());
  return key;
}

std::string key_line(const ApiKey& key) {
  // Fields are separated by two spaces, as in "k1  ci  created <time>  expires <time>".
  std::string line = key.id + "  " + key.name + "  created " + human_timestamp(key.created_at);
  if (!key.expires_at.empty()) line += "  expires " + human_timestamp(key.expires_at);
  return line;
}

Status list_keys(const Context& ctx, const api::Client& client, const output::Writer& out) {
  auto reply = client.json(ctx, "GET", "/api/api-keys");
  if (!reply) return fail(reply.error());
  // member_or_null lets a missing api_keys member fail with the label response.api_keys.
  auto keys = api::array(json::member_or_null(*reply, "api_keys"), "response.api_keys");
  if (!keys) return fail(keys.error());
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    auto key = normalize_api_key((*keys)[i], "response.api_keys[" + std::to_string(i) + "]");
    // The first malformed key fails the whole list before anything is printed.
    if (!key) return fail(key.error());
    lines.push_back(key_line(*key));
  }
  // An empty list prints one line of text.
  if (lines.empty()) lines.emplace_back("No API keys.");
  return out.fields(moved_member_fields(*reply, "api_keys"), lines);
}

Status create_key(const Context& ctx, const api::Client& client, const output::Writer& out, const std::string& name) {
  auto reply = client.json(ctx, "POST", "/api/api-keys", json::Value::map({{"name", name}}));
  if (!reply) return fail(reply.error());
  // The key record and the secret are both checked before any output.
  auto key = normalize_api_key(json::member_or_null(*reply, "key"), "response.key");
  if (!key) return fail(key.error());
  auto secret = api::string(json::member_or_null(*reply, "api_key"), "response.api_key");
  if (!secret) return fail(secret.error());
  const json::Value& record = json::member_or_null(*reply, "key");
  // The JSON record is rebuilt from the key's fields, with the secret under "key".
  json::Value fields = json::Value::map({{"id", json::member_or_null(record, "id")},
                                         {"name", json::member_or_null(record, "name")},
                                         {"created_at", json::member_or_null(record, "created_at")},
                                         {"key", json::member_or_null(*reply, "api_key")}});
  // expires_at is added only when the record has a non-null value.
  if (const json::Value& expires = json::member_or_null(record, "expires_at"); !expires.is_null()) fields.set("expires_at", expires);
  // The one place a secret is printed: the service shows it only in this reply.
  return out.fields(fields, {"API key " + name + " created; copy it now: " + *secret});
}

std::unique_ptr<cli::Command> list_keys_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("list", "List API keys");
  cmd->aliases = {"ls"};
  cmd->args = cli::no_args();
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(self, kStoredOnly, list_keys, deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> create_key_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("create [name]", "Create an API key");
  // maximum_args only caps the count at one; required then reports a missing name.
  cmd->args = cli::maximum_args(1);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto name = required(args, 0, "API key name");
    if (!name) return fail(name.error());
    return run(
        self, kStoredOnly,
        [&name](const Context& c, const api::Client& client, const output::Writer& out) {
          return create_key(c, client, out, *name);
        },
        deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> revoke_key_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("revoke [id]", "Revoke an API key");
  cmd->args = cli::maximum_args(1);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto id = required(args, 0, "API key id");
    if (!id) return fail(id.error());
    // The id is checked as a path segment before any request; the escaped segment goes into the
    // path while the id is printed as given.
    auto segment = path_segment(*id, "API key id");
    if (!segment) return fail(segment.error());
    return run(
        self, kStoredOnly,
        [&id, &segment](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto reply = client.json(c, "DELETE", "/api/api-keys/" + *segment);
          if (!reply) return fail(reply.error());
          // The reply body is not read; a successful request is enough.
          return out.success(json::Value::map({{"revoked", true}, {"id", *id}}), "Revoked API key " + *id);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> api_keys_command(const Dependencies& deps) {
  // Subcommands register in the order list, create, revoke.
  auto cmd = std::make_unique<cli::Command>(kApiKeys);
  cmd->add(list_keys_command(deps));
  cmd->add(create_key_command(deps));
  cmd->add(revoke_key_command(deps));
  return cmd;
}

}  // namespace vorn::command
