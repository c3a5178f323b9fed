/*
 * Picks the credential a request carries and renews a login session that is about to expire. A
 * token counts as fresh by the exp claim in its second dot-separated part. Client::token tries
 * VORN_API_KEY (unless the client is stored-only), then the stored key, then the stored session.
 * Only for a stale session does it take the configuration lock, look at the file again and call
 * refresh_session, whose new session config::update stores. refresh_session posts anonymously, so
 * renewing never needs the credential being renewed.
 */
#include <cctype>
#include <chrono>
#include <string>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/transport.hpp"
#include "platform/io/base64.hpp"

namespace vorn::api {

namespace {

// Seconds a token must have left beyond now. The comparison is strict: an exp of now+30 is stale,
// while now+30.9 is fresh.
constexpr std::int64_t kFreshMargin = 30;

// Carries status 401 and exit 1 although no request was sent.
vorn::Error not_logged_in() {
  return make_error("not logged in; run vorn signup to create an account or vorn login to sign in",
                    "authentication_required", 1, 401);
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Each byte is cast to unsigned char before tolower, so bytes above 127 never reach it as
    // negative values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The exp claim: 0 when absent or null, none when the claims are not what a token
// carries. Member names match as the service's JSON decoder matches them: exactly
// first, else ignoring case.
std::optional<double> expiry(std::string_view claims_text) {
  auto claims = json::parse(claims_text);
  if (!claims) return std::nullopt;
  // Claims of literal null count as an exp of 0, which is long past, so the token is stale rather
  // than malformed; session_fresh gives false either way.
  if (claims->is_null()) return 0.0;
  if (!claims->is_object()) return std::nullopt;
  const json::Value* exp = claims->find("exp");
  // The loop does not stop at a match, so with several case variants such as EXP and Exp, the last
  // in member order wins.
  if (exp == nullptr) {
    for (const auto& m : claims->members()) {
      if (same_ignoring_case(m.key, "exp")) exp = &m.value;
    }
  }
  if (exp == nullptr || exp->is_null()) return 0.0;
  if (!exp->is_number()) return std::nullopt;
  return exp->as_double();
}

std::string string_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  // A missing or non-string member gives an empty string. A refresh_token of 7, for instance,
  // yields an empty refresh token, and refresh_session then rejects the session as invalid.
  if (v == nullptr || !v->is_string()) return {};
  return std::string(trim_space(v->as_string()));
}

}  // namespace

bool session_fresh(std::string_view access_token) {
  auto first_dot = access_token.find('.');
  if (first_dot == std::string_view::npos) return false;
  std::string_view claims = access_token.substr(first_dot + 1);
  // The claims run from the first dot to the next dot or the end. A two-part token is therefore
  // read, and a token with no dot is stale.
  claims = claims.substr(0, claims.find('.'));
  auto decoded = io::base64url_decode(claims);
  if (!decoded) return false;
  auto exp = expiry(*decoded);
  if (!exp) return false;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return *exp > static_cast<double>(now + kFreshMargin);
}

Client Client::stored_credential() const {
  Client c = *this;
  c.stored_only_ = true;
  return c;
}

Result<std::string> Client::token(const Context& ctx) const {
  if (!stored_only_) {
    // Blanks are trimmed, so " key_env " sends key_env, and a key of only blanks counts as unset.
    std::string key(trim_space(env_get(env_, "VORN_API_KEY")));
    if (!key.empty()) return key;
  }
  auto file = config::load(env_);
  if (!file) return fail(file.error());
  if (!file->api_key.empty()) return file->api_key;
  if (!file->session) return fail(not_logged_in());
  // A fresh session is returned without the lock; only a stale one goes on to lock.
  if (session_fresh(file->session->access_token)) return file->session->access_token;

  // Inside the lock the file is looked at again: another run may have refreshed,
  // logged in with a key or logged out while this one waited.
  std::string credential;
  // Waiting for another run's lock ends early only through ctx, not through any route time-out.
  auto updated = config::update(ctx, env_, [&](config::File current) -> Result<config::File> {
    if (!current.api_key.empty()) {
      credential = current.api_key;
      return current;
    }
    if (!current.session) return fail(not_logged_in());
    if (session_fresh(current.session->access_token)) {
      credential = current.session->access_token;
      return current;
    }
    // Refreshing inside the lock lets concurrent callers share one refresh. A failure returned
    // from here leaves the stored file as it was.
    auto renewed = refresh_session(ctx, *current.session);
    if (!renewed) return fail(renewed.error());
    credential = renewed->access_token;
    current.session = std::move(*renewed);
    return current;
  });
  if (!updated) return fail(updated.error());
  return credential;
}

Result<config::Session> Client::refresh_session(const Context& ctx, const config::Session& stored) const {
  auto body = json::Value::record({{"organization_id", stored.organization_id}, {"refresh_token", stored.refresh_token}});
  auto reply = anonymous().json(ctx, "POST", "/api/auth/refresh", body);
  if (!reply) return fail(reply.error());

  config::Session next{
      string_member(*reply, "access_token"),
      string_member(*reply, "refresh_token"),
      string_member(*reply, "organization_id"),
      string_member(*reply, "session_id"),
  };
  // Validity is checked before the organization, so a blank organization_id gives
  // invalid_response, not the organization-change error. A new token with 10 s left fails the
  // freshness check here.
  if (!next.valid() || !session_fresh(next.access_token)) {
    return fail(make_error("server returned an invalid WorkOS session", "invalid_response", 1));
  }
  // A refresh that answers for another organization is refused with 401, as a failed login would
  // be.
  if (next.organization_id != stored.organization_id) {
    return fail(make_error("WorkOS refresh changed organizations", "authentication_required", 1, 401));
  }
  return next;
}

}  // namespace vorn::api
