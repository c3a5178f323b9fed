#include "internal/command/provider/provider_credential.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/output/output.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
// Strings of a stored credential this long are taken for secrets when they
// come back in a message; shorter ones ("oauth") are names, and replacing them
// would garble the message without hiding anything.
constexpr std::size_t kSecretLength = 16;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The phrase is ASCII and so is the cleaned text: a byte-wise comparison suffices.
std::size_t find_ignoring_case(std::string_view text, std::string_view phrase) {
  if (phrase.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + phrase.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < phrase.size() && same; ++j) same = lower(text[i + j]) == phrase[j];
    if (same) return i;
  }
  return std::string_view::npos;
}

// Where the token begins to show, at the latest: the phrase that introduces it
// or its own prefix, whichever comes first.
std::size_t token_marker(std::string_view cleaned) {
  return std::min(cleaned.find(kClaudeTokenPrefix), find_ignoring_case(cleaned, kClaudeTokenPhrase));
}

std::optional<std::string> first_token(std::string_view text) {
  re2::StringPiece match;
  if (!patterns().claude_setup_token.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return std::nullopt;
  }
  return std::string(match.data(), match.size());
}

void collect_secrets(const json::Value& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    if (value.as_string().size() >= kSecretLength) out.push_back(value.as_string());
  } else if (value.is_array()) {
    for (const auto& item : value.items()) collect_secrets(item, out);
  } else if (value.is_object()) {
    for (const auto& member : value.members()) collect_secrets(member.value, out);
  }
}

void replace_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
}

std::string redacted(std::string text, std::string_view credential) {
  re2::RE2::GlobalReplace(&text, patterns().claude_setup_token, kRedacted);
  if (credential.empty()) return text;
  std::vector<std::string> secrets = {std::string(credential)};
  if (auto parsed = json::parse(credential)) collect_secrets(*parsed, secrets);
  // Longer first, so a secret that holds another is replaced whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) replace_all(text, secret);
  return text;
}

}  // namespace

std::string strip_terminal_controls(std::string_view bytes) {
  std::string text(bytes);
  re2::RE2::GlobalReplace(&text, patterns().terminal_control, "");
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7e)) kept.push_back(c);
  }
  return kept;
}

Status ClaudeOutput::write(std::string_view data) {
  std::lock_guard lock(mu_);
  transcript_.append(data);
  flush(false);
  if (output_err_) return fail(*output_err_);
  return ok();
}

ClaudeOutput::Finished ClaudeOutput::finish() {
  std::lock_guard lock(mu_);
  flush(true);
  Finished finished;
  finished.cleaned = strip_terminal_controls(transcript_);
  if (output_err_) finished.display = fail(*output_err_);
  return finished;
}

// Cleans the whole transcript every time: a sequence split across writes only
// becomes recognisable, and removable, once its last byte has arrived.
void ClaudeOutput::flush(bool final) {
  if (secret_ || output_err_) return;
  const std::string cleaned = strip_terminal_controls(transcript_);
  if (cleaned.size() < displayed_) displayed_ = 0;
  const std::string_view text = cleaned;

  if (const std::size_t marker = token_marker(text); marker != std::string_view::npos) {
    if (marker > displayed_) write_visible(text.substr(displayed_, marker - displayed_));
    displayed_ = text.size();
    secret_ = true;
    return;
  }

  std::size_t end = text.size();
  if (!final) {
    const std::size_t last_break = text.find_last_of("\r\n");
    const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    const std::size_t held = text.size() > kClaudeHoldBack ? text.size() - kClaudeHoldBack : 0;
    end = std::max({displayed_, held, line_start});
  }
  if (end > displayed_) write_visible(text.substr(displayed_, end - displayed_));
}

// The writer takes all of the text or fails: what counts as shown is only what
// went out, and a failure stops all further display.
void ClaudeOutput::write_visible(std::string_view text) {
  if (auto st = destination_.write(text); !st) {
    output_err_ = st.error();
    return;
  }
  displayed_ += text.size();
}

Result<std::string> claude_credential_json(std::string_view cleaned) {
  auto token = first_token(cleaned);
  if (!token) {
    return fail(output::make_error("claude setup-token completed without an OAuth token", output::code::kAPIError, 1));
  }
  return json::write(json::Value::record({{"token", std::move(*token)}, {"type", "claude-code-oauth-token"}}));
}

Result<std::string> normalize_grok_credential(std::string_view file, std::string_view issuer,
                                              std::string_view client_id) {
  auto parsed = json::parse(file);
  bool objects = parsed && parsed->is_object();
  for (std::size_t i = 0; objects && i < parsed->members().size(); ++i) objects = parsed->members()[i].value.is_object();
  if (!objects) return fail(invalid_response("Grok auth.json"));

  struct Account {
    std::string key, refresh_token, expires_at, issuer, client_id;
  };
  std::vector<Account> accounts;
  ResponseFields fields;
  for (const auto& member : parsed->members()) {
    const json::Value& entry = member.value;
    if (entry.find("key") == nullptr) continue;
    const std::string label = "Grok auth.json." + member.key + ".";
    Account account;
    account.key = fields.text(entry.find("key"), label + "key");
    account.refresh_token = fields.text(entry.find("refresh_token"), label + "refresh_token");
    account.expires_at = fields.text(entry.find("expires_at"), label + "expires_at");
    account.issuer = fields.text(entry.find("oidc_issuer"), label + "oidc_issuer");
    account.client_id = fields.text(entry.find("oidc_client_id"), label + "oidc_client_id");
    accounts.push_back(std::move(account));
  }
  if (auto st = fields.status(); !st) return fail(st.error());
  if (accounts.empty()) return fail(invalid_response("Grok auth.json login token"));

  std::stable_sort(accounts.begin(), accounts.end(),
                   [](const Account& a, const Account& b) { return a.expires_at > b.expires_at; });
  Account& newest = accounts.front();
  if (newest.issuer.ends_with('/')) newest.issuer.pop_back();
  // The newest account is the login just made; an older one that would pass
  // is not taken in its place.
  if (newest.key.empty() || newest.refresh_token.empty() || newest.expires_at.empty() || newest.issuer != issuer ||
      client_id.empty() || newest.client_id != client_id) {
    return fail(invalid_response("Grok login cannot be refreshed"));
  }
  return json::write(json::Value::record({{"type", "grok-oauth-token"},
                                          {"token", std::move(newest.key)},
                                          {"refresh_token", std::move(newest.refresh_token)},
                                          {"expires_at", std::move(newest.expires_at)},
                                          {"issuer", std::move(newest.issuer)},
                                          {"client_id", std::move(newest.client_id)}}));
}

Status validate_pi_credential(std::string_view file, std::string_view pi_provider) {
  // A repeated member would leave one after parsing and pass for a file of one
  // provider; the file is refused instead.
  json::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  auto parsed = json::parse(file, strict);
  bool shaped = parsed && parsed->is_object() && parsed->size() == 1;
  if (shaped) shaped = parsed->members().front().value.is_object();
  if (!shaped) return fail(invalid_response("Pi login auth.json"));

  const json::Member& only = parsed->members().front();
  const json::Value* type = only.value.find("type");
  const bool supported = pi_providers().contains(only.key) && (pi_provider.empty() || only.key == pi_provider);
  if (!supported || type == nullptr || !type->is_string() || type->as_string() != "oauth") {
    return fail(invalid_response("Pi login provider"));
  }
  return ok();
}

vorn::Error redact_credentials(const vorn::Error& err, std::string_view credential) {
  vorn::Error shown = command_error(err);
  const auto* detail = shown.find<output::Error>();
  if (detail == nullptr) return err;
  std::string message = redacted(detail->message, credential);
  if (message == detail->message) return err;
  output::Error copy = *detail;
  copy.message = std::move(message);
  return output::make_error(std::move(copy));
}

}  // namespace vorn::command
