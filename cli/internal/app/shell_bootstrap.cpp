/*
 * Connects the account shell to the rest of the client. shell_options fills the shell's options
 * from the process snapshot (colour, sign-in state, whether to close after logout, suggested
 * routes) and adds three callbacks that copy the environment, so they do not depend on the
 * SystemIO they were built from. execute sends each shell line back through run, validate asks the
 * service for one computer, and discover calls discover_account. discover_account checks for local
 * credentials before any request, then asks whoami, then lists computers through
 * discover_computers, both requests under one twelve-second limit.
 */
#include "internal/app/shell_bootstrap.hpp"

#include <algorithm>
#include <chrono>

#include "internal/app/command_helpers.hpp"
#include "internal/app/shell_suggestions.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/presentation.hpp"
#include "internal/config/config.hpp"
#include "internal/output/output.hpp"

namespace vorn::app {

namespace {

// One deadline covers both the whoami and the computers requests of a single discovery.
constexpr auto kDiscoveryLimit = std::chrono::seconds(12);

// Strips the same six ASCII whitespace characters from both ends; an empty or all-whitespace input
// gives an empty string.
std::string trim(std::string_view s) {
  auto begin = s.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(begin, end - begin + 1));
}

bool blank(std::string_view s) { return trim(s).empty(); }

}  // namespace

bool credentials_configured(const Env& env) {
  // An environment key counts only when non-blank; a blank one falls through to the configuration
  // file instead of deciding the answer.
  if (auto key = env.find("VORN_API_KEY"); key != env.end() && !blank(key->second)) return true;
  auto file = config::load(env);
  // When load yields no file there are no credentials; a file counts with either a non-empty API
  // key or any session.
  return file && (!file->api_key.empty() || file->session.has_value());
}

Result<std::vector<std::string>> discover_computers(const Context& ctx, const api::Client& client) {
  auto reply = client.json(ctx, "GET", "/api/computers");
  if (!reply) return fail(reply.error());
  // A static null value lets a missing member go through the same type check as a wrong-typed one,
  // so the error still names the label.
  static const json::Value null;
  const json::Value* member = reply->find("computers");
  auto list = api::array(member == nullptr ? null : *member, "response.computers");
  if (!list) return fail(list.error());
  std::vector<std::string> slugs;
  for (std::size_t i = 0; i < list->size(); ++i) {
    std::string label = "response.computers[" + std::to_string(i) + "]";
    const json::Value& element = (*list)[i];
    // Each element must be an object; the first bad element fails the whole call, so a partial
    // list is never returned.
    if (auto object = api::object(element, label); !object) return fail(object.error());
    const json::Value* slug = element.find("slug");
    auto text = api::string(slug == nullptr ? null : *slug, label + ".slug");
    if (!text) return fail(text.error());
    // Slugs are trimmed after the check and sorted by byte value, so "Zed" comes before "alpha";
    // duplicates are kept.
    slugs.push_back(trim(*text));
  }
  std::sort(slugs.begin(), slugs.end());
  return slugs;
}

// AccountState fields are, in order, computers, signed_out, authenticated and loaded; with no
// credential the signed-out state is returned without any request.
shell::AccountState discover_account(const Context& ctx, const Env& env) {
  Context limited = ctx.with_timeout(kDiscoveryLimit);
  const bool configured = credentials_configured(env);
  // Nothing to send: the service could only say so, after a round trip.
  if (!configured) return {{}, true, false, true};
  // Not signed out, credential counted as authenticated, but nothing loaded.
  const shell::AccountState unknown{{}, false, true, false};
  auto client = api::Client::make(env, "");
  if (!client) return unknown;
  // whoami is sent only to test the credential; its body is discarded.
  if (auto st = client->discard(limited, "GET", "/api/auth/whoami"); !st) {
    const auto* detail = st.error().find<api::Error>();
    // Only the service's authentication_required code turns into signed out; any other failure,
    // including a 500 or an unreachable host, leaves the unknown state.
    if (detail != nullptr && detail->code == "authentication_required") return {{}, true, false, true};
    return unknown;
  }
  auto computers = discover_computers(limited, *client);
  // whoami passed but the list failed its request or its shape check, which ends in the same
  // not-loaded state.
  if (!computers) return {{}, false, true, false};
  return {std::move(*computers), false, true, true};
}

shell::Options shell_options(const cli::Command& root, const SystemIO& sys) {
  shell::Options options;
  options.color = command::terminal_color_enabled(sys.output_tty, sys.env);
  options.width = 0;
  options.signed_out = !credentials_configured(sys.env);
  auto ssh = sys.env.find("VORN_SSH");
  // Only the exact value "1" closes the shell after logout; "true" does not.
  options.close_after_logout = ssh != sys.env.end() && ssh->second == "1";
  options.suggestions = shell_suggestions(root);
  options.value_flags = shell_value_flags(root);

  // Copied by value so the callbacks keep their own environment and error flag after sys is gone.
  const Env env = sys.env;
  const bool error_tty = sys.error_tty;
  options.execute = [env, error_tty](const Context& ctx, const shell::Words& words, io::Reader& in, io::Writer& out,
                                     io::Writer& err) {
    // Each line runs on the shell's own streams, with the first two terminal flags forced true and
    // error_tty kept from the process.
    SystemIO line{&in, &out, &err, true, true, error_tty, env};
    return run(ctx, words, line);
  };
  options.validate = [env](const Context& ctx, const std::string& name) -> Status {
    // A fresh client is made for each validation from the copied environment.
    auto client = api::Client::make(env, "");
    if (!client) return fail(client.error());
    auto path = command::computer_path(name);
    if (!path) return fail(path.error());
    if (auto reply = client->json(ctx, "GET", *path); !reply) {
      const auto* detail = reply.error().find<api::Error>();
      // Only a 404 becomes the typed computer-not-found error; any other failure passes through
      // with its own text.
      if (detail != nullptr && detail->status_code == 404) return fail(shell::computer_not_found());
      return fail(reply.error());
    }
    return ok();
  };
  options.discover = [env](const Context& ctx) { return discover_account(ctx, env); };
  return options;
}

}  // namespace vorn::app
