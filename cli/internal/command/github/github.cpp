/*
 * Implements the `github list`, `github disconnect` and `integrate github` commands. The first two
 * fetch the service's installations and decode each one into a GithubInstallation. Disconnect then
 * matches its argument by ID or by case-folded login before it sends the DELETE. `integrate
 * github` runs under its own deadline: it POSTs to start a session, writes the install URL (as a
 * JSON frame, or as a line that may be followed by a browser), then polls the session until an
 * installation appears, the service reports failed or expired, or the deadline passes. Every
 * integration failure goes through integration_error, so in JSON mode it ends as one error frame
 * on standard output.
 */
#include "internal/command/github/github.hpp"

#include <utf8proc.h>

#include <utility>

#include "internal/api/response_fields.hpp"
#include "internal/command/browser.hpp"
#include "internal/command/command.hpp"
#include "internal/command/stream_error.hpp"

namespace vorn::command {

namespace {

// The collection endpoint; a DELETE appends "/" and the decimal ID of the matched installation.
constexpr std::string_view kInstallationsPath = "/api/github/installations";
// Upper bound of --timeout in seconds; the action checks it before any request is made.
constexpr std::int64_t kMaxTimeoutSeconds = 2147483;

// The single failure for both a session the service reports "failed" or "expired" and a passed
// deadline: code kTimeout, exit status 1.
vorn::Error timed_out() { return output::make_error("GitHub integration timed out", output::code::kTimeout, 1); }

// The simple case folding of one code point. utf8proc folds fully, so where
// its folding is several code points long the simple one is the lower case,
// except for the capital I with a dot, which simple folding leaves alone.
utf8proc_int32_t simple_fold(utf8proc_int32_t cp) {
  utf8proc_int32_t folded[8];
  int boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &boundclass);
  // A folding that is exactly one code point is the simple folding itself, as when "A" folds to
  // "a".
  if (n == 1) return folded[0];
  if (cp == 0x130) return cp;
  // Any other multi-code-point folding falls back to the single lower-case code point, so the
  // sharp s stays itself and never equals "ss".
  return utf8proc_tolower(cp);
}

// The next unit to compare: a code point, or for a byte that starts no valid
// UTF-8 sequence that byte as a negative number no code point can equal.
utf8proc_int32_t next_unit(std::string_view text, std::size_t& pos) {
  utf8proc_int32_t cp = 0;
  // pos is below text.size() at each call, because github_login_equal only calls while both
  // positions are short of their ends, so bytes[0] is readable.
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
  utf8proc_ssize_t n = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  // utf8proc_iterate returns a non-positive count for an invalid or truncated sequence.
  if (n <= 0) {
    // A byte b maps to -1 - b, which lies in -256..-1; code points are never negative, so a stray
    // byte equals only the same stray byte. Exactly one byte is consumed, so the comparison
    // resumes at the following byte.
    cp = -1 - static_cast<utf8proc_int32_t>(bytes[0]);
    n = 1;
  } else {
    // Folded before returning, so "A" and "a" give the same unit.
    cp = simple_fold(cp);
  }
  pos += static_cast<std::size_t>(n);
  return cp;
}

Status list_installations(const Context& ctx, const api::Client& client, const output::Writer& out) {
  // One bad element fails the whole listing, with that element's index in the message.
  auto installations = github_installations(ctx, client);
  if (!installations) return fail(installations.error());
  // JSON mode writes each installation's object as the service sent it, escaped by to_json.
  if (out.json()) {
    json::Value list = json::Value::array();
    for (const auto& installation : *installations) list.push(installation.to_json());
    return out.json_value(json::Value::record({{"success", true}, {"installations", std::move(list)}}));
  }
  std::vector<std::string> lines;
  for (const auto& installation : *installations) {
    // Human mode writes one line per installation, in the order the service returned them.
    lines.push_back("@" + installation.login + "  installation " + std::to_string(installation.id));
  }
  // An empty list still prints one line instead of nothing.
  if (lines.empty()) lines.emplace_back("No GitHub installations.");
  return out.fields(json::Value::map(), lines);
}

std::unique_ptr<cli::Command> list_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("list", "List GitHub installations");
  cmd->aliases = {"ls"};
  cmd->args = cli::no_args();
  // deps is captured by value because the action outlives this function.
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(self, false, list_installations, deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> disconnect_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("disconnect [installation]", "Disconnect a GitHub installation");
  cmd->aliases = {"rm"};
  cmd->args = cli::exact_args(1);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    const std::string text = args[0];
    return run(
        self, false,
        [&text](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto installations = github_installations(c, client);
          if (!installations) return fail(installations.error());
          // The match is made against a fresh listing, so an ID or login that no longer exists
          // fails here with an invalid-argument error and no DELETE is sent.
          auto match = match_github_installation(text, *installations);
          if (!match) return fail(invalid("github installation not found: " + text));
          // The path always uses the matched ID, including when the match came from a login.
          auto reply = client.json(c, "DELETE", std::string(kInstallationsPath) + "/" + std::to_string(match->id));
          if (!reply) return fail(reply.error());
          if (out.json()) {
            return out.json_value(json::Value::record(
                {{"success", true}, {"disconnected", true}, {"id", match->id}, {"owner", match->login}}));
          }
          return out.success(json::Value::map(), "Disconnected GitHub @" + match->login);
        },
        deps, ctx);
  };
  return cmd;
}

Status integrate(const Context& ctx, const api::Client& client, const output::Writer& out, std::int64_t seconds,
                 bool may_open_browser) {
  Context integration = ctx.with_timeout(std::chrono::seconds(seconds));
  // Ends the deadline's timer with the command, however it ends.
  struct Release {
    // The guard is declared after `integration`, so it is destroyed first, while the context it
    // cancels still exists.
    Context& ctx;
    ~Release() { ctx.cancel(); }
  } release{integration};

  auto begun = begin_github_integration(integration, client);
  // Every failure passes through integration_error with the integration context, so a passed
  // deadline becomes the timed-out failure.
  if (!begun) return fail(integration_error(out, begun.error(), integration));
  if (out.json()) {
    // The first JSON frame carries the URL, and the session ID and expiry exactly as the service
    // returned them.
    json::Value start = json::Value::record({{"type", "authorization_required"},
                                             {"install_url", begun->install_url},
                                             {"session_id", begun->session_id},
                                             {"expires_at", begun->expires_at}});
    // A failure to write the frame takes the same error path as a request failure.
    if (auto st = out.json_value(start); !st) return fail(integration_error(out, st.error(), integration));
  } else {
    if (auto st = out.fields(json::Value::map(), {"Connect GitHub: " + begun->install_url}); !st) {
      return fail(integration_error(out, st.error(), integration));
    }
    // The URL is printed before the browser is tried, and open_browser's outcome is not checked.
    if (may_open_browser) open_browser(begun->install_url);
  }

  // Polls with the default one-second pause, all of it under the integration deadline.
  auto installation = wait_for_github(integration, client, begun->session_id);
  if (!installation) return fail(integration_error(out, installation.error(), integration));
  // The second frame is "complete" with the escaped installation; in human mode a single success
  // line is written instead.
  Status written = out.json()
                       ? out.json_value(json::Value::record(
                             {{"type", "complete"}, {"success", true}, {"installation", installation->to_json()}}))
                       : out.success(json::Value::map(), "GitHub connected");
  if (!written) return fail(integration_error(out, written.error(), integration));
  return ok();
}

std::unique_ptr<cli::Command> integrate_github_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("github", "Connect GitHub");
  cmd->args = cli::no_args();
  cmd->flags().add_bool("no-open", 0, false, "Do not open a browser");
  cmd->flags().add_int("timeout", 0, 180, "Wait timeout in seconds");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    // A missing value becomes 0, which the range check rejects. Because the check runs before
    // `run`, a bad timeout sends no request.
    std::int64_t seconds = self.get_int("timeout").value_or(0);
    if (seconds < 1 || seconds > kMaxTimeoutSeconds) {
      return fail(
          invalid("timeout must be a whole number between 1 and " + std::to_string(kMaxTimeoutSeconds) + " seconds"));
    }
    const bool json = writer_json(self);
    // A browser is opened for a person at this workstation only: never for a
    // script reading JSON, nor through the gateway, where it would open nowhere.
    const bool may_open = !json && !self.get_bool("no-open").value_or(false) && !ssh_account_session(deps.env);
    Status st = run(
        self, false,
        [seconds, may_open](const Context& c, const api::Client& client, const output::Writer& out) {
          return integrate(c, client, out, seconds, may_open);
        },
        deps, ctx);
    // A reader of the frames learns of every failure in the stream, the
    // runner's own (a refused base URL, say) included.
    if (!st && json) return fail(streamed_error(output::Writer(self.out(), self.err(), true), true, st.error()));
    return st;
  };
  return cmd;
}

}  // namespace

json::Value GithubInstallation::to_json() const {
  json::Value v = values;
  v.set_escape_html(true);
  return v;
}

// label prefixes every error path; for example "response.installations[0]" gives
// "response.installations[0].id".
Result<GithubInstallation> decode_github_installation(json::Value value, std::string_view label) {
  const std::string base(label);
  // Anything other than an object fails as "label: expected object" before any field is read.
  auto object = api::object(value, base);
  if (!object) return fail(object.error());
  // f collects the field failures; status() reports them once every field has been read.
  ResponseFields f;
  std::int64_t id = f.integer(value.find("id"), base + ".id");
  // The sign check only runs when the ID was read as an integer; 0 or -4 then fail with the bare
  // ".id" path.
  if (!f.failed() && id <= 0) f.set(invalid_response(base + ".id"));
  // As the tests show, the login comes back trimmed and a blank one is rejected, while `values`
  // keeps the untrimmed original.
  std::string login = f.text(value.find("github_account_login"), base + ".github_account_login");
  if (auto st = f.status(); !st) return fail(st.error());
  // The object is moved in last, after the fields have been read from it.
  return GithubInstallation{id, std::move(login), std::move(value)};
}

Result<std::vector<GithubInstallation>> github_installations(const Context& ctx, const api::Client& client) {
  auto reply = client.json(ctx, "GET", kInstallationsPath);
  if (!reply) return fail(reply.error());
  // A missing member is passed on as a null value and judged by api::array like any other value
  // that is not an array.
  json::Value* member = reply->find("installations");
  auto items = api::array(member == nullptr ? json::Value() : std::move(*member), "response.installations");
  if (!items) return fail(items.error());
  std::vector<GithubInstallation> installations;
  installations.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    // Each element is moved out and labelled with its index; the first element that fails to
    // decode fails the whole list.
    auto installation =
        decode_github_installation(std::move((*items)[i]), "response.installations[" + std::to_string(i) + "]");
    if (!installation) return fail(installation.error());
    installations.push_back(std::move(*installation));
  }
  return installations;
}

bool github_login_equal(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  // The loop stops once either text runs out, and the return then requires both to have ended, so
  // "octo" and "octocat" differ.
  while (i < a.size() && j < b.size()) {
    // Each side advances by its own byte length, so the positions can drift apart, as when a
    // one-byte letter matches a three-byte code point that folds to it.
    if (next_unit(a, i) != next_unit(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::optional<GithubInstallation> match_github_installation(std::string_view text,
                                                            const std::vector<GithubInstallation>& installations) {
  // Any text positive_integer accepts is an ID, even when a login reads the same: "12" picks ID
  // 12, and "99" matches nothing rather than falling back to the logins.
  if (auto id = positive_integer(text, "installation")) {
    for (const auto& installation : installations) {
      if (installation.id == *id) return installation;
    }
    return std::nullopt;
  }
  // The first login that compares equal wins, in the service's order.
  for (const auto& installation : installations) {
    if (github_login_equal(installation.login, text)) return installation;
  }
  return std::nullopt;
}

Result<GithubIntegration> begin_github_integration(const Context& ctx, const api::Client& client) {
  auto reply = client.json(ctx, "POST", "/api/github/connect");
  if (!reply) return fail(reply.error());
  ResponseFields f;
  GithubIntegration begun;
  begun.install_url = f.text(reply->find("install_url"), "response.install_url");
  begun.session_id = f.integer(reply->find("session_id"), "response.session_id");
  // session_id must be positive; this is checked only once it has been read as an integer.
  if (!f.failed() && begun.session_id <= 0) f.set(invalid_response("response.session_id"));
  begun.expires_at = f.text(reply->find("expires_at"), "response.expires_at");
  if (auto st = f.status(); !st) return fail(st.error());
  return begun;
}

Result<GithubInstallation> wait_for_github(const Context& ctx, const api::Client& client, std::int64_t session_id,
                                           std::chrono::nanoseconds pause) {
  // The path is built once and reused for every poll.
  const std::string path = "/api/github/connect/" + std::to_string(session_id);
  for (;;) {
    auto reply = client.json(ctx, "GET", path);
    if (!reply) return fail(reply.error());
    // A present, non-null installation ends the loop, even on the first reply without any pause; a
    // decoding failure is returned, not retried.
    if (const json::Value* installation = reply->find("installation"); installation && !installation->is_null()) {
      return decode_github_installation(*installation, "response.installation");
    }
    // Only "failed" or "expired" end the wait; any other status, or none, keeps polling.
    if (const json::Value* status = reply->find("status"); status && status->is_string()) {
      if (status->as_string() == "failed" || status->as_string() == "expired") return fail(timed_out());
    }
    // wait_for returning true means the context ended; its error is returned, or canceled_error
    // when it has none.
    if (ctx.wait_for(pause)) return fail(ctx.err().value_or(canceled_error()));
  }
}

vorn::Error integration_error(const output::Writer& out, const vorn::Error& failure, const Context& integration) {
  vorn::Error err = command_error(failure);
  // The deadline is checked first: the user who interrupts a wait that had
  // already run out is told it ran out.
  if (auto deadline = integration.deadline(); deadline && Context::Clock::now() >= *deadline) err = timed_out();
  if (!out.json()) return err;
  // Only a failure that carries an output::Error becomes a frame; any other is returned unchanged.
  const auto* shown = err.find<output::Error>();
  if (shown == nullptr) return err;
  (void)out.json_value(error_frame(shown->code, shown->message));
  // The frame already holds the code and message, so only the exit status goes back, for example
  // 130 for an interruption.
  return output::exit_error(shown->exit_code);
}

std::unique_ptr<cli::Command> github_command(const Dependencies& deps) {
  auto github = std::make_unique<cli::Command>(kGithub);
  github->add(list_command(deps));
  github->add(disconnect_command(deps));
  return github;
}

std::unique_ptr<cli::Command> integrate_command(const Dependencies& deps) {
  auto integrate_group = std::make_unique<cli::Command>(kIntegrate);
  integrate_group->add(integrate_github_command(deps));
  return integrate_group;
}

}  // namespace vorn::command
