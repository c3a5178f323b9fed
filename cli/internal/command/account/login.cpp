// signup and login: the two commands that store a credential, either a session
// from a one-time e-mail code or an imported API key.
//
// Nothing secret is printed: the tokens of the session and the key go from the
// reply or the command line straight into the configuration file.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/account/account_commands.hpp"
#include "internal/command/command.hpp"
#include "internal/command/presentation.hpp"
#include "internal/command/shell_quote.hpp"
#include "internal/config/config.hpp"
#include "internal/output/output.hpp"
#include "platform/prompt/prompt.hpp"

namespace vorn::command {

namespace {

constexpr std::string_view kSessionLabel = "response.workos_session";

// Only the first line of the input is the code, and a code is a few characters:
// an input that never sends a line feed is not held without bound.
constexpr std::size_t kCodeInputLimit = 64 * 1024;

vorn::Error interrupted() { return output::make_error("command interrupted", output::code::kInterrupted, 130); }

vorn::Error bad_reply(std::string message) {
  return api::make_error(std::move(message), output::code::kInvalidResponse, 1);
}

// The pair is replaced as a whole, so a login of one kind removes the other. The
// base URL stays as loaded: the endpoint this run used may have come from
// --base-url or VORN_BASE_URL, and a login must not make that choice permanent.
Status update_credentials(const Context& ctx, const Env& env, const std::string& api_key,
                          const std::optional<config::Session>& session) {
  return config::update(ctx, env, [&](config::File file) -> Result<config::File> {
    file.api_key = api_key;
    file.session = session;
    return file;
  });
}

// The second half of a login in two runs. It always names login, also after a
// signup: the account exists once the code is sent.
std::string next_command(std::string_view email) {
  return "printf '%s\\n' CODE | vorn login --email " + shell_quote_always(email) + " --code-stdin";
}

Status send_code(const Context& ctx, const api::Client& client, const output::Writer& out, const std::string& email,
                 bool prompt_follows) {
  auto reply = client.public_json(ctx, "POST", "/api/auth/email/start", json::Value::record({{"email", email}}));
  if (!reply) return fail(reply.error());
  auto status = api::string(json::member_or_null(*reply, "status"), "response.status");
  if (!status) return fail(status.error());
  const json::Value& expires = json::member_or_null(*reply, "expires_in");
  if (!expires.is_number() || *status != "code_sent" || expires.as_double() < 1) {
    return fail(bad_reply("server returned an invalid email login"));
  }
  // The whole seconds; exact for any integer literal, and no conversion of a
  // huge double to an integer type.
  auto exact = expires.as_int64();
  json::Value seconds = exact ? json::Value(*exact) : json::Value(std::trunc(expires.as_double()));

  const std::string next = next_command(email);
  json::Value fields = json::Value::map(
      {{"status", *status}, {"email", email}, {"expires_in", std::move(seconds)}, {"next_command", next}});
  if (auto st = out.success(fields, "Code sent to " + email); !st) return st;
  if (out.json() || prompt_follows) return ok();
  return write_human_lines(out.remote_stdout(), {"Next  " + next});
}

Status complete_login(const Context& ctx, const api::Client& client, const output::Writer& out,
                      const std::string& email, const std::string& code, const Dependencies& deps) {
  auto reply = client.public_json(ctx, "POST", "/api/auth/email/complete",
                                  json::Value::record({{"email", email}, {"code", code}}));
  if (!reply) return fail(reply.error());
  // The session is one value to the user: which of its parts is missing is the
  // service's concern, so every fault carries the same label.
  ResponseFields fields;
  config::Session session{fields.text(reply->find("access_token"), kSessionLabel),
                          fields.text(reply->find("refresh_token"), kSessionLabel),
                          fields.text(reply->find("organization_id"), kSessionLabel),
                          fields.text(reply->find("session_id"), kSessionLabel)};
  if (fields.failed()) return fail(invalid_response(kSessionLabel));
  // Stored, it would only fail the next command, or force a refresh at once.
  if (!api::session_fresh(session.access_token)) return fail(bad_reply("server returned an expired WorkOS session"));
  if (auto st = update_credentials(ctx, deps.env, "", session); !st) return st;
  return out.success(json::Value::map({{"status", "authenticated"}, {"email", email}}), "Logged in as " + email);
}

Result<std::string> prompt_email_code(const Context& ctx, const std::string& email, const Dependencies& deps) {
  prompt::Terminal term;
  term.in = deps.in;
  term.out = deps.out;
  term.accessible = prompt::accessible_requested(deps.env);
  term.show_help = false;
  term.color = color_enabled(deps);
  prompt::InputSpec spec;
  // The prompt draws on the console itself, so the address is shown escaped.
  spec.title = "Enter the code sent to " + output::safe_text(email);
  spec.placeholder = "Email code";
  spec.validate = [](std::string_view value) -> Status {
    if (trim_space(value).empty()) return fail("code is required");
    return ok();
  };
  auto code = prompt::input(ctx, term, spec);
  if (!code) {
    if (prompt::is_aborted(code.error()) || is_context_error(code.error())) return fail(interrupted());
    return fail(code.error());
  }
  return std::string(trim_space(*code));
}

// The first line of standard input, trimmed. Read under the command's context,
// so a pipe that stays open does not outlive Ctrl-C; reading stops at the first
// line feed, so a writer that keeps the pipe open after the code is not waited for.
Result<std::string> read_code(const Context& ctx, const Dependencies& deps) {
  io::StringReader nothing("");
  io::ContextReader in(deps.in != nullptr ? *deps.in : nothing, ctx);
  std::string text;
  std::array<char, 4096> buf{};
  std::size_t line_end = std::string::npos;
  while (line_end == std::string::npos && text.size() < kCodeInputLimit) {
    std::size_t room = std::min(buf.size(), kCodeInputLimit - text.size());
    auto n = in.read(std::span<char>(buf.data(), room));
    if (!n) {
      if (is_context_error(n.error())) return fail(command_error(n.error()));
      return fail(n.error());
    }
    if (*n == 0) break;
    std::size_t from = text.size();
    text.append(buf.data(), *n);
    line_end = text.find('\n', from);
  }
  if (line_end != std::string::npos) text.resize(line_end);
  return std::string(trim_space(text));
}

// The identity check runs as the new key, through the runner like any command;
// the copy of the snapshot gives the key to the client and nothing else. The key
// is stored with the command's own snapshot, where the configuration file is.
Status login_with_api_key(const Context& ctx, cli::Command& cmd, const std::string& key, const Dependencies& deps) {
  Dependencies as_key;
  as_key.out = deps.out;
  as_key.err = deps.err;
  Env env = deps.env;
  env["VORN_API_KEY"] = key;
  as_key.env = std::move(env);
  return run(
      cmd, false,
      [&](const Context& run_ctx, const api::Client& client, const output::Writer& out) -> Status {
        auto reply = client.json(run_ctx, "GET", "/api/auth/whoami");
        if (!reply) return fail(reply.error());
        auto owner = api::object(json::member_or_null(*reply, "owner"), "response.owner");
        if (!owner) return fail(owner.error());
        auto email = api::string(json::member_or_null(*owner, "email"), "response.owner.email");
        if (!email) return fail(email.error());
        if (auto st = update_credentials(run_ctx, deps.env, std::string(trim_space(key)), std::nullopt); !st) {
          return st;
        }
        return out.success(json::Value::map({{"status", "authenticated"}, {"email", *email}}),
                           "Logged in as " + *email);
      },
      as_key, ctx);
}

}  // namespace

std::unique_ptr<cli::Command> login_command(bool signup, const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(signup ? kSignup : kLogin);
  cmd->args = cli::no_args();
  auto& flags = cmd->flags();
  flags.add_string("email", 0, "", "Email address");
  flags.add_bool("code-stdin", 0, false, "Read the email code from stdin");
  if (!signup) flags.add_string("api-key", 0, "", "Import an API key");
  cmd->action = [deps, signup](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    // A credential in the environment wins over the file, so a stored one would
    // never be used; inside the account SSH session this always holds.
    if (!trim_space(env_get(deps.env, "VORN_API_KEY")).empty()) {
      return fail(invalid("VORN_API_KEY is set; unset it before saving another credential"));
    }
    // The address goes out as typed; only the service can tell a wrong one.
    const std::string email = self.get_string("email").value_or("");
    const bool code_stdin = self.get_bool("code-stdin").value_or(false);
    if (!signup && self.changed("api-key")) {
      if (!email.empty() || code_stdin) {
        return fail(invalid("--api-key cannot be combined with --email or --code-stdin"));
      }
      const std::string key = self.get_string("api-key").value_or("");
      if (trim_space(key).empty()) return fail(invalid("api key is required"));
      return login_with_api_key(ctx, self, key, deps);
    }
    if (email.empty()) return fail(invalid("email is required"));

    auto complete = [&](const std::string& code) {
      return run(
          self, false,
          [&](const Context& run_ctx, const api::Client& client, const output::Writer& out) {
            return complete_login(run_ctx, client, out, email, code, deps);
          },
          deps, ctx);
    };

    if (code_stdin) {
      auto code = read_code(ctx, deps);
      if (!code) return fail(code.error());
      if (code->empty()) return fail(invalid("code is required"));
      return complete(*code);
    }

    // JSON output and a run without a person at a console stop after the code is
    // sent; the printed next command completes the login later.
    const bool prompt_follows = deps.input_tty && deps.output_tty && !writer_json(self);
    auto sent = run(
        self, false,
        [&](const Context& run_ctx, const api::Client& client, const output::Writer& out) {
          return send_code(run_ctx, client, out, email, prompt_follows);
        },
        deps, ctx);
    if (!sent || !prompt_follows) return sent;
    auto code = prompt_email_code(ctx, email, deps);
    if (!code) return fail(code.error());
    return complete(*code);
  };
  return cmd;
}

}  // namespace vorn::command
