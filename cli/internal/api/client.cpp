/*
 * Builds the API client and its request entry points, plus checks that turn a wrongly shaped JSON
 * reply into an error. Client::make settles the base URL from the flag, then VORN_BASE_URL, then
 * the config file, checks its shape with valid_base_url and stores it without trailing slashes.
 * Each entry point fills a detail::Outgoing with the method, path, body source, route timeout and
 * any extra headers, passes it to detail::open, and then decodes, reads, checks or hands back the
 * reply body. Wherever the body is not returned to the caller, it is closed before returning.
 */
#include <cctype>
#include <string>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/transport.hpp"

namespace vorn::api {

namespace {

using namespace std::chrono_literals;

// Route deadline for download, bytes and upload; stream, long_poll_json and event_stream pass zero
// instead, which the tests show means no route deadline.
constexpr std::chrono::seconds kTransferTimeout = 900s;

// ASCII-only tests that, unlike std::isalpha and friends, do not depend on the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Bytes a host may hold: unreserved, sub-delims, the characters of IP literals and
// percent escapes; anything at or above 0x80 is left to name resolution.
bool valid_host_text(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    // The cast keeps a byte at or above 0x80 from reading as a negative char.
    if (static_cast<unsigned char>(c) >= 0x80 || is_alpha(c) || is_digit(c)) continue;
    if (c == '%') {
      // A '%' needs two hex digits after it: "a%4" (size 3, i = 1) fails because i + 2 == 3, while
      // "a%41" passes and the loop skips both digits.
      if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
      i += 2;
      continue;
    }
    if (std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// scheme ":" "//" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment],
// with a non-empty scheme and host; a URL that names no server is no base URL.
bool valid_base_url(std::string_view s) {
  // A control byte or DEL anywhere, even inside the fragment, rejects the URL before any parsing.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // The fragment goes first, so a '?' or '/' inside it cannot shape the query or the authority.
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);

  if (s.empty() || !is_alpha(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return false;
  std::string_view rest = s.substr(i + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);

  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  // "[::1]:8080" gives host "::1"; after ']' there may be nothing, or ':' followed only by digits.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !all_digits(after.substr(1)))) return false;
  } else {
    host = authority;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      if (!all_digits(authority.substr(colon + 1))) return false;
      host = authority.substr(0, colon);
    }
  }
  return !host.empty() && valid_host_text(host);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower needs the byte as unsigned char; a negative char value is undefined for it.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Shared by json, long_poll_json and public_json: the caller picks the client (an anonymous copy
// for public calls) and the timeout, zero meaning no route deadline.
Result<json::Value> json_call(const Client& client, const Context& ctx, std::string_view method, std::string_view path,
                              const std::optional<json::Value>& body, std::chrono::seconds timeout) {
  detail::Outgoing out{method, path, &body, nullptr, timeout, {}};
  out.body_limit = detail::json_reply_limit();
  auto reply = detail::open(client, ctx, out);
  if (!reply) return fail(reply.error());
  // A 204 has nothing to decode, so it yields an empty map instead of a parse error.
  if (reply->status == 204) {
    reply->body->close();
    return json::Value::map();
  }
  // The body is closed whether decoding succeeded or failed.
  auto value = detail::decode_json_response(*reply->body, reply->status, out.body_limit);
  reply->body->close();
  return value;
}

}  // namespace

// Flag and env are trimmed first, so a blank value counts as unset; a failed config load is
// returned as it came, not wrapped.
Result<Client> Client::make(const Env& env, std::string_view base_url_flag) {
  std::string base(trim_space(base_url_flag));
  if (base.empty()) base = std::string(trim_space(env_get(env, "VORN_BASE_URL")));
  if (base.empty()) {
    auto file = config::load(env);
    if (!file) return fail(file.error());
    base = file->base_url;
  }
  // Every source fails the same way, exit code 2 and invalid_arguments, e.g. "api.example.com" for
  // having no scheme.
  if (!valid_base_url(base)) {
    return fail(make_error("Vorn Computers API base URL is invalid", "invalid_arguments", 2));
  }
  while (!base.empty() && base.back() == '/') base.pop_back();

  Client c;
  c.base_url_ = std::move(base);
  c.env_ = env;
  return c;
}

// The copy carries anonymous_; the client it came from keeps its credential.
Client Client::anonymous() const {
  Client c = *this;
  c.anonymous_ = true;
  return c;
}

Result<json::Value> Client::json(const Context& ctx, std::string_view method, std::string_view path,
                                 const std::optional<json::Value>& body) const {
  return json_call(*this, ctx, method, path, body, request_timeout(method, path));
}

Result<json::Value> Client::long_poll_json(const Context& ctx, std::string_view method, std::string_view path,
                                           const std::optional<json::Value>& body) const {
  return json_call(*this, ctx, method, path, body, std::chrono::seconds::zero());
}

Result<json::Value> Client::public_json(const Context& ctx, std::string_view method, std::string_view path,
                                        const std::optional<json::Value>& body) const {
  // Through the anonymous copy no Authorization header goes out and no stored credential is
  // needed.
  return json_call(anonymous(), ctx, method, path, body, request_timeout(method, path));
}

Result<std::unique_ptr<Body>> Client::stream(const Context& ctx, std::string_view method, std::string_view path,
                                             const std::optional<json::Value>& body) const {
  // No route deadline; the open body goes to the caller, who must close it.
  detail::Outgoing out{method, path, &body, nullptr, std::chrono::seconds::zero(), {}};
  auto reply = detail::open(*this, ctx, out);
  if (!reply) return fail(reply.error());
  return std::move(reply->body);
}

Result<std::unique_ptr<Body>> Client::event_stream(const Context& ctx, std::string_view path,
                                                   std::int64_t last_event) const {
  detail::Outgoing out{"GET", path, nullptr, nullptr, std::chrono::seconds::zero(), {}};
  out.headers.push_back({"Accept", "text/event-stream"});
  out.headers.push_back({"Last-Event-Id", std::to_string(last_event)});
  auto reply = detail::open(*this, ctx, out);
  if (!reply) return fail(reply.error());

  // A missing Content-Type becomes empty and fails. Parameters after ';' are dropped and the rest
  // trimmed and lower-cased, so "  Text/Event-Stream ;charset=utf-8" matches but
  // "text/event-streams" does not.
  std::string_view type = reply->body->content_type() ? std::string_view(*reply->body->content_type()) : "";
  type = type.substr(0, type.find(';'));
  if (lower(trim_space(type)) != "text/event-stream") {
    reply->body->close();
    return fail(make_error("server returned an unexpected content type", "invalid_response", 1, reply->status));
  }
  return std::move(reply->body);
}

Result<std::unique_ptr<Body>> Client::download(const Context& ctx, std::string_view method,
                                               std::string_view path) const {
  // The transfer deadline stays on the returned body until it is closed, as the download deadline
  // test shows.
  detail::Outgoing out{method, path, nullptr, nullptr, kTransferTimeout, {}};
  auto reply = detail::open(*this, ctx, out);
  if (!reply) return fail(reply.error());
  return std::move(reply->body);
}

Result<std::string> Client::bytes(const Context& ctx, std::string_view method, std::string_view path) const {
  detail::Outgoing out{method, path, nullptr, nullptr, kTransferTimeout, {}};
  out.body_limit = kMaxBytesReply;
  auto reply = detail::open(*this, ctx, out);
  if (!reply) return fail(reply.error());
  auto data = io::read_all(*reply->body, out.body_limit);
  reply->body->close();
  // Only an exceeded limit is rewritten; any other read error, such as a cancelled context, is
  // returned unchanged.
  if (!data && data.error().is<io::LimitExceeded>()) return fail(detail::body_too_large(out.body_limit));
  return data;
}

Status Client::discard(const Context& ctx, std::string_view method, std::string_view path) const {
  // The body is closed unread, so a reply body that never ends cannot hold the call; a 404 still
  // fails, through open.
  detail::Outgoing out{method, path, nullptr, nullptr, request_timeout(method, path), {}};
  auto reply = detail::open(*this, ctx, out);
  if (!reply) return fail(reply.error());
  reply->body->close();
  return ok();
}

Result<json::Value> Client::upload(const Context& ctx, std::string_view method, std::string_view path,
                                   io::Reader& body) const {
  detail::Outgoing out{method, path, nullptr, &body, kTransferTimeout, {}};
  out.body_limit = detail::json_reply_limit();
  auto reply = detail::open(*this, ctx, out);
  if (!reply) return fail(reply.error());
  auto value = detail::decode_json_response(*reply->body, reply->status, out.body_limit);
  reply->body->close();
  return value;
}

namespace {

// Gives e.g. "server returned invalid response: id: expected non-empty string", exit code 1.
vorn::Error unexpected_value(std::string_view label, std::string_view expected) {
  std::string text = "server returned invalid response: ";
  text += label;
  text += ": expected ";
  text += expected;
  return make_error(std::move(text), "invalid_response", 1);
}

}  // namespace

// The result refers to v itself and is valid only while v lives.
Result<std::reference_wrapper<const json::Value>> object(const json::Value& v, std::string_view label) {
  if (!v.is_object()) return fail(unexpected_value(label, "object"));
  return std::cref(v);
}

Result<json::Value> object(json::Value&& v, std::string_view label) {
  if (!v.is_object()) return fail(unexpected_value(label, "object"));
  return std::move(v);
}

Result<std::span<const json::Value>> array(const json::Value& v, std::string_view label) {
  if (!v.is_array()) return fail(unexpected_value(label, "array"));
  // The span views v's own items and dangles once v is gone.
  return std::span<const json::Value>(v.items());
}

Result<std::vector<json::Value>> array(json::Value&& v, std::string_view label) {
  if (!v.is_array()) return fail(unexpected_value(label, "array"));
  return std::move(v.items());
}

Result<std::string> string(const json::Value& v, std::string_view label) {
  // Whitespace-only counts as empty; the trimmed copy is returned, so "  c_1 " yields "c_1".
  if (!v.is_string() || trim_space(v.as_string()).empty()) return fail(unexpected_value(label, "non-empty string"));
  return std::string(trim_space(v.as_string()));
}

Result<double> number(const json::Value& v, std::string_view label) {
  if (!v.is_number()) return fail(unexpected_value(label, "number"));
  return v.as_double();
}

}  // namespace vorn::api
