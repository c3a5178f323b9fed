/*
 * Reports the build's facts from compile-time settings and a revision symbol, and decides whether
 * the build counts as released. current() gathers them into the version record with the fixed
 * product name and account SSH protocol "1".
 */
#include "internal/buildinfo/buildinfo.hpp"

#include "settings.hpp"

namespace vorn::buildinfo {

namespace detail {
// Declared extern, so its definition lives in another translation unit linked into the binary.
extern const char kRevision[];
}

namespace {

// Rejecting empty pieces makes "0..4", a leading dot and a trailing dot fail.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_released(std::string_view version, std::string_view revision) {
  int parts = 0;
  // Splits on dots and checks each piece; "0.10.4" gives pieces 0, 10 and 4, so three parts, while
  // "0.10.4-dev" fails on "4-dev".
  for (std::string_view rest = version;;) {
    auto dot = rest.find('.');
    if (!all_digits(rest.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Exactly forty characters, each a digit or a lower-case a to f; upper case fails.
  if (parts != 3 || revision.size() != 40) return false;
  for (char c : revision) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string_view version() { return VORN_VERSION; }
std::string_view revision() { return detail::kRevision; }
std::string_view default_api_endpoint() { return VORN_DEFAULT_API_ENDPOINT; }
std::string_view ssh_gateway_host() { return VORN_SSH_GATEWAY_HOST; }
std::string_view grok_oauth_issuer() { return VORN_GROK_OAUTH_ISSUER; }
std::string_view grok_oauth_client_id() { return VORN_GROK_OAUTH_CLIENT_ID; }

Info current() {
  Info info;
  info.success = true;
  info.product = "vorncomputer";
  info.version = std::string(version());
  info.revision = std::string(revision());
  info.released = is_released(info.version, info.revision);
  info.account_ssh_protocol = "1";
  return info;
}

}  // namespace vorn::buildinfo
