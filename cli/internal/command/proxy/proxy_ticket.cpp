/*
 * Turns a server's proxy-ticket reply into a dialable WebSocket address and an expiry time.
 * create_proxy_ticket posts the wanted port, takes ws_url and expires_at through ResponseFields,
 * parses the expiry with parse_rfc3339_time and rewrites the address with proxy_websocket_url; the
 * first failure ends the chain. The time parser is a hand-written scan over one position that the
 * two helpers advance only when they match.
 */
#include "internal/command/proxy/proxy_ticket.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

namespace {

// Reads exactly n decimal digits at p into out and moves p past them; on failure neither p nor out
// changes, and p never runs past the end. Example: "0305" with p 0 and n 2 gives 3 and leaves p at
// 2.
bool digits(std::string_view s, std::size_t& p, std::size_t n, int& out) {
  if (p + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[p + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  p += n;
  out = v;
  return true;
}

// Matches one separator by its upper-case form, so the caller must pass c in upper case (T, Z) or
// as a symbol that has no case.
bool literal(std::string_view s, std::size_t& p, char c) {
  // RFC 3339 allows the separators in lower case too.
  if (p >= s.size() || std::toupper(static_cast<unsigned char>(s[p])) != c) return false;
  ++p;
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339_time(std::string_view s) {
  using namespace std::chrono;
  std::size_t p = 0;
  int y, mo, d, h, mi, sec;
  // The fixed layout YYYY-MM-DDTHH:MM:SS has no optional parts, so a space in place of T fails
  // here.
  if (!digits(s, p, 4, y) || !literal(s, p, '-') || !digits(s, p, 2, mo) || !literal(s, p, '-') ||
      !digits(s, p, 2, d) || !literal(s, p, 'T') || !digits(s, p, 2, h) || !literal(s, p, ':') ||
      !digits(s, p, 2, mi) || !literal(s, p, ':') || !digits(s, p, 2, sec)) {
    return std::nullopt;
  }
  nanoseconds fraction{0};
  // Each fraction digit adds digit × scale nanoseconds, scale starting at 100000000: ".5" adds 500
  // ms and ".123456789" adds 123456789 ns. From the tenth digit on scale is 0, so finer digits are
  // accepted but add nothing.
  if (p < s.size() && s[p] == '.') {
    std::size_t q = p + 1;
    long long scale = 100'000'000;
    while (q < s.size() && s[q] >= '0' && s[q] <= '9') {
      fraction += nanoseconds((s[q] - '0') * scale);
      scale /= 10;
      ++q;
    }
    // A dot with no digit after it is refused.
    if (q == p + 1) return std::nullopt;
    p = q;
  }
  int offset = 0;  // minutes east of UTC
  // With Z the offset stays zero.
  if (literal(s, p, 'Z')) {
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    // An offset may reach 23:59 in either direction, and its colon is mandatory.
    if (!digits(s, p, 2, oh) || !literal(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Example: "-00:30" gives -30, and subtracting it below adds thirty minutes to reach UTC.
    offset = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  // Trailing text after the offset refuses the whole string.
  if (p != s.size()) return std::nullopt;
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // year_month_day::ok refuses days a month lacks, such as February 30; a second of 60 passes and
  // carries into the next minute.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Computed in whole seconds before the fraction is added, so the range checks below see the true
  // value rather than one already cast to the clock's nanoseconds.
  auto t = sys_days(date) + hours(h) + minutes(mi) + seconds(sec) - minutes(offset);
  // The clock counts nanoseconds, which reach only the years 1678 to 2262; a
  // time beyond them is as far as the clock goes, never a wrapped-around one.
  const auto reach = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  // One second of margin keeps t plus a fraction under one second within the clock's range, so the
  // final cast cannot overflow.
  if (t.time_since_epoch() > reach) return system_clock::time_point::max();
  if (t.time_since_epoch() < -reach) return system_clock::time_point::min();
  return time_point_cast<system_clock::duration>(t + fraction);
}

// An address with its own scheme is kept as given and the base is consulted only for the
// plain-http test; an address without one is resolved against the base.
Result<std::string> proxy_websocket_url(std::string_view base_url, std::string_view ws_url) {
  namespace urls = boost::urls;
  // The parser's own messages never quote the address: it carries the grant.
  auto ref = urls::parse_uri_reference(ws_url);
  if (!ref) return fail("proxy endpoint returned an invalid URL: " + ref.error().message());
  auto base = urls::parse_uri(base_url);
  urls::url address(*ref);
  if (!ref->has_scheme()) {
    // The base is always parsed, but its failure matters here only for a relative address; for an
    // absolute one it merely makes plain_base false.
    if (!base) return fail_wrap("invalid proxy base URL", vorn::Error(base.error().message()));
    urls::url resolved(*base);
    if (auto r = resolved.resolve(*ref); !r) {
      return fail("proxy endpoint returned an invalid URL: " + r.error().message());
    }
    address = std::move(resolved);
  }
  std::string scheme(address.scheme());
  // The scheme is compared in lower case, so "HTTPS" maps to wss like "https".
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "https") scheme = "wss";
  if (scheme == "http") scheme = "ws";
  const bool plain_base = base && base->scheme_id() == urls::scheme::http;
  // Example: an http address under a base with the https scheme becomes ws, then fails because the
  // base is not plain http, and the message names ws, not http.
  if (scheme != "wss" && !(scheme == "ws" && plain_base)) return fail("unsupported proxy protocol: " + scheme);
  // Only the scheme changes; host, path and the query holding the grant are kept as parsed or
  // resolved.
  address.set_scheme(scheme);
  return std::string(address.buffer());
}

Result<ProxyTicket> create_proxy_ticket(const Context& ctx, const api::Client& client, std::string_view computer,
                                        int remote_port) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  // The port goes in the body as {"port": remote_port}; the computer is placed in the path by
  // computer_path.
  auto reply = client.json(ctx, "POST", *path + "/proxy-ticket", json::Value::record({{"port", remote_port}}));
  if (!reply) return fail(reply.error());
  ResponseFields fields;
  // ResponseFields collects problems across these reads; status() is checked once after both
  // texts, so a blank or absent field is reported before any parsing.
  const json::Value object = fields.object(*reply, "response");
  std::string ws_url = fields.text(object.find("ws_url"), "response.ws_url");
  std::string expires = fields.text(object.find("expires_at"), "response.expires_at");
  if (auto st = fields.status(); !st) return fail(st.error());
  // A non-blank but unparsable expiry fails here with only the field path, unlike a blank one,
  // which fails in status() with the non-empty message.
  auto expires_at = parse_rfc3339_time(expires);
  if (!expires_at) return fail(invalid_response("response.expires_at"));
  // The client's own base URL is used, so a relative ws_url resolves against the API host.
  auto address = proxy_websocket_url(client.base_url(), ws_url);
  if (!address) return fail(address.error());
  return ProxyTicket{std::move(*address), *expires_at};
}

}  // namespace vorn::command
