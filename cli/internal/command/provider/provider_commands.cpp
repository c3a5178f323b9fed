/*
 * Builds the codex, claude, grok and pi command groups, runs the status and logout work behind
 * them, and validates the credential records the service returns. status either lists the
 * account's credentials or posts to the credential's verify path. It then reads the record's
 * health state, collects the integrations that are not healthy, and writes the fields together
 * with one summary line. logout sends DELETE and treats 404 as done. Validation uses
 * ResponseFields and the api:: checkers, and every path is built from the caller's label. Health
 * records nest, so normalize_provider_health recurses into their integrations.
 */
#include "internal/command/provider/provider_commands.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/provider/provider_guest.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {

namespace {

// not_connected is not accepted from the service; show_status produces it locally when there is no
// credential.
constexpr std::array<std::string_view, 4> kHealthStates = {"checking", "healthy", "degraded", "reauth_required"};
// When present, each of these health members must be a string or null.
constexpr std::array<std::string_view, 5> kHealthTexts = {"expires_at", "last_verified_at", "last_refresh_at",
                                                          "last_successful_use_at", "last_error_code"};

// The path of one provider's credential.
std::string credential_path(std::string_view name) {
  // The name is escaped as a single path segment before it is appended.
  return "/api/provider-credentials/" + escape_path_segment(name);
}

bool is_provider(std::string_view name) {
  const auto& names = provider_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns true only when err holds an api::Error with status code 404; any other error returns
// false.
bool not_found(const vorn::Error& err) {
  const auto* api_err = err.find<api::Error>();
  return api_err != nullptr && api_err->status_code == 404;
}

// The credential of `name` in the account, or none: the first list element
// naming it; every element before it must be valid, none after it is looked at.
Result<std::optional<json::Value>> listed_credential(const Context& ctx, const api::Client& client,
                                                     std::string_view name) {
  // The list is fetched once. Elements are then normalized one by one with labels like
  // "response.provider_credentials[1]".
  auto reply = client.json(ctx, "GET", "/api/provider-credentials");
  if (!reply) return fail(reply.error());
  auto elements = api::array(json::member_or_null(*reply, "provider_credentials"), "response.provider_credentials");
  if (!elements) return fail(elements.error());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    auto record = normalize_provider_credential((*elements)[i], element_label("response.provider_credentials", i));
    if (!record) return fail(record.error());
    // Normalization has already required provider to be text naming one of kProviders, so the find
    // result is used directly. The loop returns at the first match, so elements after it are never
    // validated.
    if (trim_space(record->find("provider")->as_string()) == name) return std::optional<json::Value>(std::move(*record));
  }
  // No element names the provider; show_status turns this into not_connected.
  return std::optional<json::Value>();
}

// The credential as the provider sees it right now; a 404 is no credential.
Result<std::optional<json::Value>> verified_credential(const Context& ctx, const api::Client& client,
                                                       std::string_view name) {
  // The POST carries no body, as the tests check.
  auto reply = client.json(ctx, "POST", credential_path(name) + "/verify");
  if (!reply) {
    if (not_found(reply.error())) return std::optional<json::Value>();
    return fail(reply.error());
  }
  auto record = normalize_provider_credential(*reply, "response.provider_credential");
  if (!record) return fail(record.error());
  return std::optional<json::Value>(std::move(*record));
}

Status show_status(const Context& ctx, const api::Client& client, const output::Writer& out, const std::string& name,
                   bool verify) {
  // Both sources return the same optional record, so everything below is shared.
  auto credential = verify ? verified_credential(ctx, client, name) : listed_credential(ctx, client, name);
  if (!credential) return fail(credential.error());
  std::string state = "not_connected";
  if (*credential) {
    // The record is already normalized, so this mainly reads the state. The label names the
    // single-credential path whichever endpoint was used.
    auto health = provider_health_state(**credential, "response.provider_credential");
    if (!health) return fail(health.error());
    state = std::move(*health);
  }
  // With no credential this returns an empty list, so the call is made unconditionally.
  auto failing = failing_provider_integrations(*credential);
  if (!failing) return fail(failing.error());

  json::Value fields = json::Value::map({{"provider", name}, {"state", state}});
  // The credential is included only when one exists. A not-connected reply therefore carries just
  // provider and state.
  if (*credential) fields.set("credential", std::move(**credential));
  return out.fields(fields, {provider_status(name, state, *failing)});
}

Status disconnect(const Context& ctx, const api::Client& client, const output::Writer& out, const std::string& name) {
  auto reply = client.json(ctx, "DELETE", credential_path(name));
  // Already gone is what was asked for.
  if (!reply && !not_found(reply.error())) return fail(reply.error());
  return out.success(json::Value::map({{"provider", name}, {"disconnected", true}}), "Disconnected " + name);
}

std::unique_ptr<cli::Command> provider_login_command(const std::string& name, const Dependencies& deps,
                                                     const ProviderLoginSeams& seams) {
  // Only pi's login accepts an argument, and at most one.
  const bool pi = name == "pi";
  auto cmd = std::make_unique<cli::Command>(pi ? "login [pi-provider]" : "login", "Connect credentials");
  cmd->args = pi ? cli::maximum_args(1) : cli::no_args();
  cmd->action = [name, deps, seams](const Context& ctx, cli::Command& self,
                                    const std::vector<std::string>& args) -> Status {
    // A missing argument is passed on as an empty string.
    return provider_login(self, ctx, name, args.empty() ? std::string() : args[0], deps, seams);
  };
  return cmd;
}

std::unique_ptr<cli::Command> provider_logout_command(const std::string& name, const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("logout", "Disconnect credentials");
  cmd->args = cli::no_args();
  cmd->action = [name, deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return disconnect(c, client, out, name);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

const std::vector<std::string>& provider_names() {
  // Built once on first use, in kProviders order. C++ static initialization makes that first
  // construction happen only once, even under concurrent calls.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const cli::Summary& provider : kProviders) out.emplace_back(provider.name());
    return out;
  }();
  return names;
}

ProviderLoginSeams default_provider_login_seams() {
  ProviderLoginSeams seams;
  // Only the Grok settings are filled in. session is left empty, which provider_login treats as
  // the real terminal session.
  seams.grok_issuer = std::string(buildinfo::grok_oauth_issuer());
  seams.grok_client_id = std::string(buildinfo::grok_oauth_client_id());
  return seams;
}

std::vector<std::unique_ptr<cli::Command>> provider_commands(const Dependencies& deps) {
  return provider_commands(deps, default_provider_login_seams());
}

std::vector<std::unique_ptr<cli::Command>> provider_commands(const Dependencies& deps,
                                                             const ProviderLoginSeams& seams) {
  std::vector<std::unique_ptr<cli::Command>> commands;
  for (const cli::Summary& provider : kProviders) commands.push_back(provider_command(provider, deps, seams));
  return commands;
}

std::unique_ptr<cli::Command> provider_command(const cli::Summary& provider, const Dependencies& deps,
                                               const ProviderLoginSeams& seams) {
  const std::string name(provider.name());
  // The group takes its use and short help from the summary. Children are added as login, status,
  // logout, which is also the order help lists them in.
  auto cmd = std::make_unique<cli::Command>(provider);
  cmd->add(provider_login_command(name, deps, seams));
  cmd->add(provider_status_command(name, deps));
  cmd->add(provider_logout_command(name, deps));
  return cmd;
}

std::unique_ptr<cli::Command> provider_status_command(const std::string& name, const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("status", "Show credential status");
  cmd->args = cli::no_args();
  cmd->flags().add_bool("verify", 0, false, "Verify with the provider");
  cmd->action = [name, deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    // If the flag value cannot be read, status runs without verifying.
    const bool verify = self.get_bool("verify").value_or(false);
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return show_status(c, client, out, name, verify);
        },
        deps, ctx);
  };
  return cmd;
}

// The object check fails fast with ": expected object", and id is checked apart from the others,
// returning early. provider is checked as text first; membership in kProviders is checked only if
// that passed, so a blank provider reports "expected non-empty string" while "Codex" reports the
// bare path. host must be a string but may be empty; null or missing fails. integrations is
// checked only when the key exists. All of these are settled before health, so a missing
// updated_at is reported ahead of a missing health.
Result<json::Value> normalize_provider_credential(const json::Value& value, std::string_view label) {
  const std::string base(label);
  auto field = [&](std::string_view key) { return base + "." + std::string(key); };
  ResponseFields fields;
  json::Value record = fields.object(value, label);
  if (auto st = fields.status(); !st) return fail(st.error());

  if (auto id = api::number(json::member_or_null(record, "id"), field("id")); !id) return fail(id.error());
  std::string provider = fields.text(record.find("provider"), field("provider"));
  if (!fields.failed() && !is_provider(provider)) fields.set(invalid_response(field("provider")));
  fields.string_value(record.find("host"), field("host"));
  for (std::string_view key : {"credential_type", "created_at", "updated_at"}) fields.text(record.find(key), field(key));
  if (const json::Value* integrations = record.find("integrations"); integrations != nullptr) {
    fields.string_list(integrations, field("integrations"));
  }
  if (auto st = fields.status(); !st) return fail(st.error());

  // A missing health becomes null through member_or_null, which then fails as ".health: expected
  // object".
  auto health = normalize_provider_health(json::member_or_null(record, "health"), field("health"));
  if (!health) return fail(health.error());
  // The returned copy holds the normalized health in place of the member received.
  record.set("health", std::move(*health));
  return record;
}

// The state is validated before the optional time and error members; each of those may be absent,
// null or a string, and a number fails under its own path. When integrations is present it must be
// an object. Each member is normalized recursively under "<label>.integrations.<key>" and replaced
// in place. So an empty nested {} under chat.integrations.x fails at
// ".health.integrations.chat.integrations.x.state".
Result<json::Value> normalize_provider_health(const json::Value& value, std::string_view label) {
  const std::string base(label);
  auto field = [&](std::string_view key) { return base + "." + std::string(key); };
  ResponseFields fields;
  json::Value health = fields.object(value, label);
  std::string state = fields.text(health.find("state"), field("state"));
  if (!fields.failed() && std::find(kHealthStates.begin(), kHealthStates.end(), state) == kHealthStates.end()) {
    fields.set(invalid_response(field("state")));
  }
  if (auto st = fields.status(); !st) return fail(st.error());
  for (std::string_view key : kHealthTexts) {
    if (auto text = optional_string(health.find(key), field(key)); !text) return fail(text.error());
  }

  json::Value* integrations = health.find("integrations");
  // With no integrations the validated copy is returned as is.
  if (integrations == nullptr) return health;
  const std::string integrations_label = field("integrations");
  // Checked before iterating, so null or an array fails with "expected object" instead of being
  // walked.
  if (auto object = api::object(*integrations, integrations_label); !object) return fail(object.error());
  for (auto& member : integrations->members()) {
    auto nested = normalize_provider_health(member.value, integrations_label + "." + member.key);
    if (!nested) return fail(nested.error());
    member.value = std::move(*nested);
  }
  return health;
}

Result<std::string> provider_health_state(const json::Value& record, std::string_view label) {
  // normalize_provider_health requires state, so find is not null here.
  auto health = normalize_provider_health(json::member_or_null(record, "health"), std::string(label) + ".health");
  if (!health) return fail(health.error());
  return health->find("state")->as_string();
}

// Only direct integrations are examined, not nested ones. Each must be an object with a string
// state. The label is always the single-credential path.
Result<std::vector<std::string>> failing_provider_integrations(const std::optional<json::Value>& record) {
  std::vector<std::string> failing;
  if (!record) return failing;
  constexpr std::string_view kHealth = "response.provider_credential.health";
  auto health = api::object(json::member_or_null(*record, "health"), kHealth);
  if (!health) return fail(health.error());
  const json::Value* integrations = health->get().find("integrations");
  if (integrations == nullptr) return failing;
  const std::string integrations_label = std::string(kHealth) + ".integrations";
  if (auto object = api::object(*integrations, integrations_label); !object) return fail(object.error());
  for (const auto& member : integrations->members()) {
    const std::string member_label = integrations_label + "." + member.key;
    auto integration = api::object(member.value, member_label);
    if (!integration) return fail(integration.error());
    auto state = api::string(json::member_or_null(*integration, "state"), member_label + ".state");
    if (!state) return fail(state.error());
    // Any state other than "healthy" counts as failing, including "checking".
    if (*state != "healthy") failing.push_back(member.key);
  }
  // Sorting makes the order independent of member order. For example, zeta healthy, beta degraded
  // and alpha reauth_required yields alpha, beta.
  std::sort(failing.begin(), failing.end());
  return failing;
}

// The four known states map to fixed lines and ignore failing, so reauth_required with failing
// integrations still prints the login hint. Every other state gets the failure line, with failing
// names joined by ", " when there are any.
std::string provider_status(std::string_view name, std::string_view state, const std::vector<std::string>& failing) {
  const std::string n(name);
  if (state == "healthy") return n + " credentials are healthy";
  if (state == "checking") return n + " credentials are waiting for verification";
  if (state == "not_connected") return n + " credentials are not connected";
  if (state == "reauth_required") return n + " credentials require login; run vorn " + n + " login";
  std::string line = n + " credential verification failed";
  if (!failing.empty()) {
    line += " for ";
    for (std::size_t i = 0; i < failing.size(); ++i) {
      if (i > 0) line += ", ";
      line += failing[i];
    }
  }
  return line;
}

}  // namespace vorn::command
