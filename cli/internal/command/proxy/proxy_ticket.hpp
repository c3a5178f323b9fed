// Proxy tickets: the grant, asked for per local connection, to reach one port
// of a computer through a WebSocket that carries raw bytes.
//
// The address carries the grant in its query, so no message here quotes it;
// whatever might (a dial error) goes through redact_url_query first.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace vorn::command {

struct ProxyTicket {
  std::string address;  // ws:// or wss://; empty while no ticket is held
  std::chrono::system_clock::time_point expires_at;
};

// POST <computer path>/proxy-ticket {"port": remote_port}, then the reply's
// ws_url and expires_at (non-blank texts; expires_at in RFC 3339) and the
// address rule of proxy_websocket_url.
Result<ProxyTicket> create_proxy_ticket(const Context& ctx, const api::Client& client, std::string_view computer,
                                        int remote_port);

// A relative address resolved against the base URL; https becomes wss and http
// ws. Any other scheme fails with "unsupported proxy protocol: <scheme>", and
// so does ws under a base URL that is not plain http: the grant in the query
// must not travel unencrypted from an https setup.
Result<std::string> proxy_websocket_url(std::string_view base_url, std::string_view ws_url);

// An RFC 3339 date-time with its fraction of a second (up to nanoseconds).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339_time(std::string_view text);

}  // namespace vorn::command
