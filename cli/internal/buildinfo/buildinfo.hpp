// The build's own facts: version, source revision and the endpoints it dials.
#pragma once

#include <string>
#include <string_view>

namespace vorn::buildinfo {

// The version record printed by --version --json, keys in this order.
struct Info {
  bool success = true;
  std::string product;
  std::string version;
  std::string revision;
  bool released = false;
  std::string account_ssh_protocol;
};

Info current();

// A released build has a version of three dot-separated decimal numbers and a
// revision of exactly forty lower-case hexadecimal digits.
bool is_released(std::string_view version, std::string_view revision);

std::string_view version();
std::string_view revision();
// The HTTPS endpoint used when nothing else names one; never written to the config file.
std::string_view default_api_endpoint();
// The host users give OpenSSH to reach the account shell.
std::string_view ssh_gateway_host();
// What a Grok credential must name to be stored: the issuer of the Grok tool's
// OAuth login, and the tool's public client id (empty when the build has none,
// which refuses every Grok login).
std::string_view grok_oauth_issuer();
std::string_view grok_oauth_client_id();

}  // namespace vorn::buildinfo
