/*
 * Decides whether a request to a host goes through a proxy, following the HTTP_PROXY, HTTPS_PROXY
 * and NO_PROXY environment variables. from_environment reads each variable, upper case first;
 * proxy_for picks the proxy by scheme, never proxies loopback hosts, then walks the
 * comma-separated NO_PROXY list. An entry may be "*", a CIDR block, an IP literal, or a host name
 * or domain suffix, with an optional port. Host names are compared as lower-cased text and never
 * resolved to addresses. redacted_url hides the password in a proxy URL.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "platform/net/http.hpp"

namespace vorn::net {

namespace {

// bytes holds the address in network order; an IPv4 address uses the first four and leaves the
// rest zero, so comparing whole arrays works for both families.
struct Ip {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  int bits() const { return v4 ? 32 : 128; }
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// IPv4-mapped IPv6 addresses count as the IPv4 address they carry, so
// "::ffff:127.0.0.1" is loopback and matches "127.0.0.0/8".
std::optional<Ip> parse_ip(std::string_view text) {
  std::string s(text);
  // A zone after '%' is cut off, so "fe80::1%eth0" parses and compares as fe80::1.
  if (auto zone = s.find('%'); zone != std::string::npos) s.resize(zone);
  Ip ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // For ::ffff:a.b.c.d the last four bytes move to the front and the rest are zeroed, giving the
    // same layout an IPv4 parse produces.
    if (std::equal(kMapped.begin(), kMapped.end(), ip.bytes.begin())) {
      std::copy(ip.bytes.begin() + 12, ip.bytes.end(), ip.bytes.begin());
      std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      ip.v4 = true;
    }
    return ip;
  }
  return std::nullopt;
}

bool in_network(const Ip& ip, const Ip& net, int prefix) {
  if (ip.v4 != net.v4) return false;
  int full = prefix / 8;
  if (!std::equal(net.bytes.begin(), net.bytes.begin() + full, ip.bytes.begin())) return false;
  int rest = prefix % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (net.bytes[full] & mask);
}

bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = parse_ip(host);
  if (!ip) return false;
  // Any 127.x.x.x counts, including its ::ffff: mapped form.
  if (ip->v4) return ip->bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kV6Loopback;
}

// The whole text must be a decimal from 0 to 65535; empty text, a sign or trailing characters
// fail. It also parses CIDR prefix lengths, which are checked against the family's bit count
// afterwards.
std::optional<int> parse_port(std::string_view s) {
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

// Whether one NO_PROXY entry (already trimmed and lower-cased, not "*") covers
// the destination.
bool entry_matches(std::string_view entry, std::string_view host, const std::optional<Ip>& host_ip, int port) {
  // A CIDR entry matches only a host that is itself an IP literal of the same family; a prefix
  // longer than 32 or 128 bits drops the entry.
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parse_ip(entry.substr(0, slash));
    auto prefix = parse_port(entry.substr(slash + 1));  // a small decimal, like a port
    if (!net || !prefix || *prefix > net->bits()) return false;
    return host_ip && in_network(*host_ip, *net, *prefix);
  }

  std::string_view name = entry;
  std::optional<int> entry_port;
  // Bracketed IPv6 entries may carry ":port" after ']'; anything else there makes the entry match
  // nothing.
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    auto rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !(entry_port = parse_port(rest.substr(1)))) return false;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    name = entry.substr(0, colon);
    if (!(entry_port = parse_port(entry.substr(colon + 1)))) return false;
  }
  if (name.empty()) return false;
  if (entry_port && *entry_port != port) return false;

  // An IP-literal entry matches only the identical address written as a literal host, with no
  // prefix matching.
  if (auto ip = parse_ip(name)) {
    return host_ip && host_ip->v4 == ip->v4 && host_ip->bytes == ip->bytes;
  }
  // "*.vorn.test" becomes ".vorn.test", which matches subdomains by suffix but not vorn.test
  // itself. A name without a dot matches itself or a suffix at a label boundary: "vorn.test"
  // covers "api.vorn.test" but not "badvorn.test".
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.front() == '.') return host.ends_with(name);
  return host == name || (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

// An empty upper-case value counts as unset and falls back to the lower-case one.
std::string first_set(const Env& env, std::string_view upper, std::string_view lower_name) {
  std::string v = env_get(env, upper);
  return v.empty() ? env_get(env, lower_name) : v;
}

}  // namespace

ProxySettings ProxySettings::from_environment(const Env& env) {
  ProxySettings s;
  s.http_proxy = first_set(env, "HTTP_PROXY", "http_proxy");
  s.https_proxy = first_set(env, "HTTPS_PROXY", "https_proxy");
  s.no_proxy = first_set(env, "NO_PROXY", "no_proxy");
  return s;
}

std::optional<std::string> ProxySettings::proxy_for_scheme(std::string_view scheme) const {
  std::string_view proxy;
  if (scheme == "https") {
    proxy = trim_space(https_proxy);
  } else if (scheme == "http") {
    proxy = trim_space(http_proxy);
  }
  if (proxy.empty()) return std::nullopt;
  if (proxy.find("://") == std::string_view::npos) return "http://" + std::string(proxy);
  return std::string(proxy);
}

std::optional<std::string> ProxySettings::proxy_for(std::string_view scheme, std::string_view host_in, int port) const {
  auto proxy = proxy_for_scheme(scheme);
  if (!proxy) return std::nullopt;
  // Brackets are stripped and case is lowered before every check, so "[::1]" and "Api.Vorn.Test"
  // compare like their plain forms.
  std::string host = lower(strip_brackets(host_in));
  if (host.empty() || is_loopback(host)) return std::nullopt;
  auto host_ip = parse_ip(host);

  std::string_view list = no_proxy;
  // Entries are trimmed and lower-cased, blank ones are skipped, and the first entry that covers
  // the host turns the proxy off.
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = lower(trim_space(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return std::nullopt;
    if (entry_matches(entry, host, host_ip, port)) return std::nullopt;
  }
  return proxy;
}

std::string redacted_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon));
  out += ":***";
  out += url.substr(at);
  return out;
}

}  // namespace vorn::net
