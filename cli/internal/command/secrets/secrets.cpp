/*
 * Implements the secrets command group: list, show, set, import, delete and audit. Each builder
 * returns a cli::Command whose action checks arguments locally and then hands a request lambda to
 * run(), which supplies the API client and output writer. set and import both end in put_secrets,
 * which sends the complete replacement body built from parsed values and optional proxy
 * deliveries. Replies pass through normalize_secret_set or audit_lines before any output, so human
 * and JSON output refuse the same malformed replies.
 */
#include "internal/command/secrets/secrets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/presentation.hpp"
#include "internal/output/output.hpp"
#include "platform/io/io.hpp"

namespace vorn::command {

namespace {

constexpr std::string_view kSlugLabel = "secret set slug";
constexpr std::string_view kWarning = "Warning: This replaces the complete secret set; omitted keys will be deleted.\n";
// The upper bound for --tail; the error text in audit_command quotes 200, so both must change
// together.
constexpr std::int64_t kMaxAuditTail = 200;
// Far beyond any set of secrets, and a stop for a path that names an endless
// device by mistake.
constexpr std::size_t kMaxEnvFile = std::size_t{16} << 20;

// The segment is appended as given, so callers pass it already escaped by path_segment.
std::string secrets_path(std::string_view segment) { return "/api/secrets/" + std::string(segment); }

// Builds an indexed path such as response.secret_sets[3] for error messages.
std::string element(std::string_view path, std::size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

// The file's text, read under the command's context: the path may name a pipe
// (a shell's process substitution keeps secrets off the disk) that is slow to
// fill or never is.
Result<std::string> read_env_file(const Context& ctx, const std::string& path) {
  // Every failure message from this function starts with this prefix, except context errors, which
  // pass through command_error.
  const std::string prefix = "failed to read env file: ";
  // Without O_NONBLOCK, opening a named pipe waits for a writer where no
  // context can end the wait; the reads below wait in poll() instead.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(invalid(prefix + "open " + path + ": " + io::errno_text(errno)));
  // ContextReader wraps the descriptor's reader so that waiting can end when ctx is cancelled, and
  // read_all stops with LimitExceeded past kMaxEnvFile bytes.
  io::FdReader file(fd);
  io::ContextReader cancellable(file, ctx);
  auto text = io::read_all(cancellable, kMaxEnvFile);
  ::close(fd);
  if (text) return text;
  // Cancellation or a deadline is reported as the context's error, not as a problem with the file.
  if (is_context_error(text.error())) return fail(command_error(text.error()));
  // 16 MiB in the message is kMaxEnvFile, 16 << 20 bytes.
  if (text.error().is<io::LimitExceeded>()) return fail(invalid(prefix + path + " is larger than 16 MiB"));
  std::string reason = text.error().text();
  // The reader's own "read: " prefix is dropped, since the message already names the read verb
  // before the path.
  if (reason.starts_with("read: ")) reason.erase(0, 6);
  return fail(invalid(prefix + "read " + path + ": " + reason));
}

// The key before the first "=" (not the first character) and the rest.
struct Split {
  std::string key;
  std::string rest;
};
// A missing "=" or one in first place refuses the text; only the key is trimmed, and the rest
// keeps its blanks and any further "=". Example: " A =b=c" gives key "A" and rest "b=c".
std::optional<Split> split_pair(std::string_view text) {
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return Split{std::string(trim_space(text.substr(0, eq))), std::string(text.substr(eq + 1))};
}

// Strips one pair of matching outer quotes and nothing more: no escapes are interpreted, and a
// single quote character alone stays as it is.
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

Status put_secrets(cli::Command& cmd, std::string slug, std::string segment, SecretValues values,
                   SecretDeliveries deliveries, bool imported, const Dependencies& deps, const Context& ctx) {
  // The body is built before anything is printed or sent.
  json::Value body = secrets_body(values, deliveries);
  if (!writer_json(cmd)) {
    // The replacement warning is written only when writer_json reports false, and before the
    // request, so it appears even if the PUT then fails.
    if (auto st = cmd.err().write(kWarning); !st) return command_error(st);
  }
  const std::string path = secrets_path(segment);
  return run(
      cmd, false,
      [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
        auto reply = client.json(c, "PUT", path, body);
        if (!reply) return fail(reply.error());
        // The reply must be a well-formed secret set before success is reported in either output
        // mode.
        auto set = normalize_secret_set(*reply, "response.secret_set");
        if (!set) return fail(set.error());
        // The slug is shown as typed, not in its escaped path form.
        std::string line = std::string(imported ? "Imported" : "Saved") + " secret set " + slug + ".";
        return out.fields(json::Value::map({{"secret_set", set->value}}), {line});
      },
      deps, ctx);
}

// Every element is normalized before output, so one malformed set fails the whole listing with its
// indexed path.
Status list_sets(const Context& ctx, const api::Client& client, const output::Writer& out) {
  auto reply = client.json(ctx, "GET", "/api/secrets");
  if (!reply) return fail(reply.error());
  const json::Value& member = json::member_or_null(*reply, "secret_sets");
  auto sets = api::array(member, "response.secret_sets");
  if (!sets) return fail(sets.error());
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < sets->size(); ++i) {
    auto set = normalize_secret_set((*sets)[i], element("response.secret_sets", i));
    if (!set) return fail(set.error());
    std::size_t keys = set->keys.size();
    // Produces lines such as "prod  1 key  updated <time>", with "keys" for any count other than
    // one.
    lines.push_back(set->slug + "  " + std::to_string(keys) + (keys == 1 ? " key" : " keys") + "  updated " +
                    set->updated_at);
  }
  if (lines.empty()) lines.emplace_back("No secret sets.");
  // Structured output receives the reply's secret_sets member, while the lines are for people.
  return out.fields(moved_member_fields(*reply, "secret_sets"), lines);
}

std::unique_ptr<cli::Command> list_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("list", "List secret sets");
  cmd->aliases = {"ls"};
  cmd->args = cli::no_args();
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(self, false, list_sets, deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> show_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("show [slug]", "Show secret-set metadata");
  // Zero arguments pass the parser, leaving a missing slug to be reported by required.
  cmd->args = cli::maximum_args(1);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto slug = required(args, 0, kSlugLabel);
    if (!slug) return fail(slug.error());
    auto segment = path_segment(*slug, kSlugLabel);
    if (!segment) return fail(segment.error());
    const std::string path = secrets_path(*segment);
    return run(
        self, false,
        [&path](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto reply = client.json(c, "GET", path);
          if (!reply) return fail(reply.error());
          auto set = normalize_secret_set(*reply, "response.secret_set");
          if (!set) return fail(set.error());
          return out.fields(json::Value::map({{"secret_set", set->value}}), secret_set_lines(*set));
        },
        deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> set_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("set [slug] [KEY=VALUE...]", "Create or replace a secret set");
  cmd->args = cli::minimum_args(1);
  cmd->flags().add_string_array("proxy", 0, "Proxy delivery KEY=HOST");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    // Checked before the slug, so a slug given without any pair reports the missing pair.
    if (args.size() < 2) return fail(invalid("at least one KEY=VALUE pair is required"));
    // The slug goes out as typed, blanks included; only an empty one would
    // address the collection itself.
    const std::string& slug = args[0];
    if (slug.empty()) return fail(invalid(std::string(kSlugLabel) + " is required"));
    auto segment = path_segment(slug, kSlugLabel);
    if (!segment) return fail(segment.error());
    // Everything after the slug is a pair; a later pair with the same key overwrites an earlier
    // one.
    auto values = parse_pairs(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!values) return fail(values.error());
    // Deliveries may only name keys present in the values, so the flag is read after the pairs are
    // parsed.
    auto deliveries = proxy_deliveries(self.get_string_array("proxy").value_or(std::vector<std::string>{}), *values);
    if (!deliveries) return fail(deliveries.error());
    return put_secrets(self, slug, std::move(*segment), std::move(*values), std::move(*deliveries), false, deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> import_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("import [slug]", "Import a secret set");
  cmd->args = cli::maximum_args(1);
  cmd->flags().add_string("env-file", 0, "", "Path to a .env file");
  cmd->flags().add_string_array("proxy", 0, "Proxy delivery KEY=HOST");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    // The parser's rule for a required flag, in its words: it holds before anything the command does.
    if (!self.changed("env-file")) return fail(vorn::Error(R"(required flag(s) "env-file" not set)"));
    // Runs before the file is read, so a refused invocation never opens it.
    if (auto st = local_only_in_account_ssh("secrets import", deps); !st) return st;
    auto slug = required(args, 0, kSlugLabel);
    if (!slug) return fail(slug.error());
    auto segment = path_segment(*slug, kSlugLabel);
    if (!segment) return fail(segment.error());
    // changed() above ensures the flag was given, but it may still be empty, which then fails at
    // open with the path shown.
    auto text = read_env_file(ctx, self.get_string("env-file").value_or(std::string()));
    if (!text) return fail(text.error());
    auto values = parse_env_file(*text);
    if (!values) return fail(values.error());
    // A file holding only blanks and comments is refused rather than sent as an empty set, since
    // the PUT replaces the whole set.
    if (values->empty()) return fail(invalid("env file did not contain any secrets"));
    auto deliveries = proxy_deliveries(self.get_string_array("proxy").value_or(std::vector<std::string>{}), *values);
    if (!deliveries) return fail(deliveries.error());
    return put_secrets(self, *slug, std::move(*segment), std::move(*values), std::move(*deliveries), true, deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> delete_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("delete [slug]", "Delete a secret set");
  cmd->aliases = {"rm"};
  cmd->args = cli::maximum_args(1);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto slug = required(args, 0, kSlugLabel);
    if (!slug) return fail(slug.error());
    auto segment = path_segment(*slug, kSlugLabel);
    if (!segment) return fail(segment.error());
    const std::string path = secrets_path(*segment);
    // A copy of the slug, captured by the request lambda for the output record and message.
    const std::string name = *slug;
    return run(
        self, false,
        [&path, &name](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          // discard is used since the reply body carries nothing this command prints.
          if (auto st = client.discard(c, "DELETE", path); !st) return st;
          return out.success(json::Value::map({{"deleted", true}, {"slug", name}}), "Deleted secret set " + name);
        },
        deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> audit_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("audit", "Show secret-set audit events");
  cmd->args = cli::no_args();
  cmd->flags().add_int("tail", 0, 100, "Maximum events");
  cmd->flags().add_string("since", 0, "", "RFC3339 lower bound");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    // The flag's default is 100; a value that cannot be read becomes 0 and fails the range check.
    std::int64_t tail = self.get_int("tail").value_or(0);
    if (tail < 1 || tail > kMaxAuditTail) return fail(invalid("tail must be between 1 and 200"));
    std::string path = "/api/secrets/audit?tail=" + std::to_string(tail);
    if (std::string since = self.get_string("since").value_or(std::string()); !since.empty()) {
      // since is sent only when non-empty, escaped for the query string; its format is left to the
      // server.
      path += "&since=" + escape_query(since);
    }
    return run(
        self, false,
        [&path](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto reply = client.json(c, "GET", path);
          if (!reply) return fail(reply.error());
          // Checked in both modes: a script should not be handed a reply a person would be refused.
          auto lines = audit_lines(*reply);
          if (!lines) return fail(lines.error());
          // The whole reply goes to structured output, but only after audit_lines accepted it.
          return out.fields(*reply, *lines);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

Result<SecretValues> parse_pairs(const std::vector<std::string>& pairs) {
  SecretValues values;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto pair = split_pair(pairs[i]);
    // A blank key could only be a typing slip, and no set can use it.
    if (!pair || pair->key.empty()) return fail(invalid("invalid secret pair: " + std::to_string(i + 1)));
    // A later pair with the same key replaces the earlier value.
    values[std::move(pair->key)] = std::move(pair->rest);
  }
  return values;
}

Result<SecretValues> parse_env_file(std::string_view text) {
  SecretValues values;
  std::size_t number = 0;
  std::size_t start = 0;
  // Looping while start <= size reads a last line without a line feed; after a trailing line feed
  // one empty line remains and is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // number counts every line, blanks and comments included, so an error points at the file's own
    // line.
    ++number;
    // Files with CRLF endings lose the carriage return before trimming.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_space(line);
    if (line.empty() || line.front() == '#') continue;
    // "export " needs its blank: "exportA=1" keeps exportA as the key.
    if (line.starts_with("export ")) line = trim_space(line.substr(7));
    auto pair = split_pair(line);
    if (!pair) return fail(invalid("invalid env line: " + std::to_string(number)));
    // The value is trimmed before unquoting, so blanks inside quotes survive: A=' x ' gives " x ".
    values[std::move(pair->key)] = unquote(trim_space(pair->rest));
  }
  return values;
}

Result<SecretDeliveries> proxy_deliveries(const std::vector<std::string>& proxies, const SecretValues& values) {
  SecretDeliveries deliveries;
  for (const std::string& proxy : proxies) {
    auto pair = split_pair(proxy);
    // The host is trimmed and must not end up empty; the key was already trimmed by split_pair.
    std::string host = pair ? std::string(trim_space(pair->rest)) : std::string();
    if (!pair || host.empty() || !values.contains(pair->key)) {
      // The message quotes the whole flag argument, which holds a key and a host, not a value.
      return fail(invalid("invalid proxy delivery: " + proxy));
    }
    // A second --proxy for the same key replaces the first host.
    deliveries[std::move(pair->key)] = std::move(host);
  }
  return deliveries;
}

// The deliveries member is omitted entirely when no --proxy was given; each delivery is the same
// fixed record that sends the secret as an Authorization Bearer header to its host.
json::Value secrets_body(const SecretValues& values, const SecretDeliveries& deliveries) {
  json::Value value_map = json::Value::map();
  for (const auto& [key, value] : values) value_map.set(key, value);
  json::Value body = json::Value::record({{"values", std::move(value_map)}});
  if (!deliveries.empty()) {
    json::Value delivery_map = json::Value::map();
    for (const auto& [key, host] : deliveries) {
      delivery_map.set(key, json::Value::record({{"delivery", "proxy"},
                                                 {"target_host", host},
                                                 {"header", "Authorization"},
                                                 {"scheme", "Bearer"}}));
    }
    body.set("deliveries", std::move(delivery_map));
  }
  return body;
}

// Checks that the value is an object with a numeric id, non-blank slug, created_at and updated_at,
// deliveries as an object and keys as an array of strings, returning the first failure. The
// original value is kept in set.value for structured output.
Result<SecretSet> normalize_secret_set(const json::Value& value, std::string_view path) {
  const std::string p(path);
  if (auto object = api::object(value, p); !object) return fail(object.error());
  if (auto id = api::number(json::member_or_null(value, "id"), p + ".id"); !id) return fail(id.error());
  SecretSet set;
  set.value = value;
  ResponseFields f;
  set.slug = f.text(value.find("slug"), p + ".slug");
  (void)f.text(value.find("created_at"), p + ".created_at");
  set.updated_at = f.text(value.find("updated_at"), p + ".updated_at");
  (void)f.object(value.find("deliveries"), p + ".deliveries");
  if (auto st = f.status(); !st) return fail(st.error());
  // keys is checked separately from ResponseFields, with each element's indexed path in its error.
  auto keys = api::array(json::member_or_null(value, "keys"), p + ".keys");
  if (!keys) return fail(keys.error());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    auto key = api::string((*keys)[i], element(p + ".keys", i));
    if (!key) return fail(key.error());
    set.keys.push_back(std::move(*key));
  }
  return set;
}

std::vector<std::string> secret_set_lines(const SecretSet& set) {
  std::string keys;
  for (const std::string& key : set.keys) keys += (keys.empty() ? "" : ", ") + key;
  // Keys are joined with ", ", and an empty list prints "none".
  return {"Secret set: " + set.slug, "Keys: " + (set.keys.empty() ? std::string("none") : keys),
          "Updated: " + set.updated_at};
}

Result<std::vector<std::string>> audit_lines(const json::Value& reply) {
  ResponseFields f;
  std::vector<std::string> lines;
  lines.push_back("Retention: " + f.text(reply.find("retention"), "response.retention"));
  std::span<const json::Value> events = f.values(reply.find("events"), "response.events");
  // The loop stops after the event in which a field first failed; later reads in that same event
  // still run, and status() below reports the failure.
  for (std::size_t i = 0; i < events.size() && !f.failed(); ++i) {
    const std::string label = element("response.events", i);
    const json::Value& event = f.object(events[i], label);
    std::string set = f.text(event.find("secret_set"), label + ".secret_set");
    std::vector<std::string> keys = f.string_list(event.find("keys"), label + ".keys");
    const json::Value& actor = f.object(event.find("actor"), label + ".actor");
    std::string action = f.text(event.find("action"), label + ".action");
    std::string actor_type = f.text(actor.find("type"), label + ".actor.type");
    std::string actor_id = f.text(actor.find("id"), label + ".actor.id");
    std::string timestamp = f.text(event.find("timestamp"), label + ".timestamp");
    std::string joined;
    // Keys are joined with a bare comma here, unlike the ", " of secret_set_lines.
    for (const std::string& key : keys) joined += (joined.empty() ? "" : ",") + key;
    lines.push_back(action + "  " + set + "  keys=" + joined + "  actor=" + actor_type + ":" + actor_id + "  " +
                    human_timestamp(timestamp));
  }
  if (auto st = f.status(); !st) return fail(st.error());
  // Reached only when every field checked out, so an absent events member never produces this
  // note.
  if (events.empty()) lines.emplace_back("No secret audit events.");
  return lines;
}

std::unique_ptr<cli::Command> secrets_command(const Dependencies& deps) {
  // Each subcommand receives the same dependencies, which its action captures by value.
  auto cmd = std::make_unique<cli::Command>(kSecrets);
  cmd->add(list_command(deps));
  cmd->add(show_command(deps));
  cmd->add(set_command(deps));
  cmd->add(import_command(deps));
  cmd->add(delete_command(deps));
  cmd->add(audit_command(deps));
  return cmd;
}

}  // namespace vorn::command
