#include "internal/command/command.hpp"

#include <charconv>
#include <utility>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/config/config.hpp"

namespace vorn::command {

namespace {

// API keys minted for the account shell behind the SSH gateway start with this.
constexpr std::string_view kAccountSSHKeyPrefix = "vorn_ssh_";

std::string gateway_host() { return std::string(buildinfo::ssh_gateway_host()); }

}  // namespace

Status run(cli::Command& cmd, bool stored_only, const ClientAction& action, const Dependencies& deps,
           const Context& ctx) {
  bool json = writer_json(cmd);
  std::string base_url = cmd.get_string("base-url").value_or(std::string());
  if (ssh_account_session(deps.env)) {
    // The gateway pins the endpoint; a different one would carry the session key elsewhere.
    if (cmd.changed("base-url")) return fail(invalid("--base-url is unavailable inside ssh " + gateway_host()));
    base_url.clear();
  }
  auto client = api::Client::make(deps.env, base_url);
  if (!client) return fail(command_error(client.error()));
  if (stored_only) client = client->stored_credential();
  output::Writer writer(cmd.out(), cmd.err(), json);
  return command_error(action(ctx, *client, writer));
}

vorn::Error command_error(const vorn::Error& err) {
  if (is_context_error(err)) return output::make_error("command interrupted", output::code::kInterrupted, 130);
  if (const auto* api_err = err.find<api::Error>()) {
    return output::make_error(api_err->message, api_err->code, api_err->exit_code, api_err->status_code);
  }
  if (const auto* out_err = err.find<output::Error>()) return output::make_error(*out_err);
  if (const auto* exit_err = err.find<output::ExitError>()) return output::exit_error(exit_err->status);
  return output::make_error(err.text(), output::code::kAPIError, 1);
}

Status command_error(const Status& status) {
  if (status) return ok();
  return fail(command_error(status.error()));
}

vorn::Error with_cleanup_failure(const std::optional<vorn::Error>& first, std::string_view cleanup_message) {
  if (!first) return vorn::Error(std::string(cleanup_message));
  vorn::Error normalised = command_error(*first);
  if (const auto* out_err = normalised.find<output::Error>()) {
    output::Error joined = *out_err;
    joined.message += "; ";
    joined.message += cleanup_message;
    return output::make_error(std::move(joined));
  }
  if (const auto* exit_err = normalised.find<output::ExitError>()) {
    return output::make_error("command exited with status " + std::to_string(exit_err->status) + "; " +
                                  std::string(cleanup_message),
                              output::code::kAPIError, exit_err->status);
  }
  return output::make_error(normalised.text() + "; " + std::string(cleanup_message), output::code::kAPIError, 1);
}

vorn::Error with_cleanup_failure(const Status& first, std::string_view cleanup_message) {
  if (first) return with_cleanup_failure(std::optional<vorn::Error>(), cleanup_message);
  return with_cleanup_failure(std::optional<vorn::Error>(first.error()), cleanup_message);
}

vorn::Error invalid(std::string message) {
  return output::make_error(std::move(message), output::code::kInvalidArguments, 2);
}

Result<std::string> required(const std::vector<std::string>& args, std::size_t position, std::string_view label) {
  if (position < args.size()) {
    std::string_view value = trim_space(args[position]);
    if (!value.empty()) return std::string(value);
  }
  return fail(invalid(std::string(label) + " is required"));
}

Result<std::int64_t> positive_integer(std::string_view text, std::string_view label) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  bool parsed = !digits.empty() && digits.front() >= '0' && digits.front() <= '9';
  if (parsed) {
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    parsed = ec == std::errc() && ptr == digits.data() + digits.size();
  }
  if (!parsed || negative || value <= 0) return fail(invalid(std::string(label) + " must be a positive whole number"));
  return value;
}

bool writer_json(const cli::Command& cmd) { return cmd.get_bool("json").value_or(false); }

bool ssh_account_session(const Env& env) {
  if (env_get(env, "VORN_SSH") != "1") return false;
  std::string key = env_get(env, "VORN_API_KEY");
  return trim_space(key).starts_with(kAccountSSHKeyPrefix);
}

Status local_only_in_account_ssh(std::string_view operation, const Dependencies& deps) {
  if (!ssh_account_session(deps.env)) return ok();
  return fail(invalid(std::string(operation) + " is local-only; run it from your local terminal, outside ssh " +
                      gateway_host()));
}

Result<std::string> credential_kind(const Env& env) {
  if (ssh_account_session(env)) return std::string("ssh_session");
  std::string key = env_get(env, "VORN_API_KEY");
  if (!trim_space(key).empty()) return std::string("environment");
  auto file = config::load(env);
  if (!file) return fail(file.error());
  if (!file->api_key.empty()) return std::string("api_key");
  if (file->session) return std::string("session");
  return fail(api::make_error("not logged in", output::code::kAuthenticationRequired, 1));
}

namespace {

re2::RE2::Options latin1() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  return options;
}

}  // namespace

Patterns::Patterns()
    : shell_word(R"(^[A-Za-z0-9_@%+=:,./-]+$)"),
      claude_setup_token(R"(sk-ant-oat01-[A-Za-z0-9_-]{20,})"),
      // Byte-wise, so that a sequence around invalid UTF-8 is still one match.
      // Longer forms come first: an OSC or DCS opener is also a two-character escape.
      // Both end at their first terminator, so the text between two of them
      // (a link's label) stays; a DCS never runs past the end of its line, so an
      // unterminated one cannot swallow the lines after it.
      terminal_control(R"(\x1b\](?s:.)*?(?:\x07|\x1b\\))"
                       R"(|\x1bP[^\n]*?\x1b\\)"
                       R"(|\x1b\[[0-?]*[ -/]*[@-~])"
                       R"(|\x1b[@-Z\\-_])",
                       latin1()),
      owner_repository(R"(^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$)"),
      branch_forbidden(R"([\x00-\x20~^:?*\[\\\x7f])") {}

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

const std::set<std::string, std::less<>>& pi_providers() {
  static const std::set<std::string, std::less<>> providers = {"anthropic", "openai-codex", "github-copilot", "xai",
                                                               "radius"};
  return providers;
}

json::Value moved_member_fields(json::Value& reply, std::string_view key) {
  json::Value fields = json::Value::map();
  json::Value* member = reply.find(key);
  fields.set(key, member == nullptr ? json::Value() : std::move(*member));
  return fields;
}

}  // namespace vorn::command
