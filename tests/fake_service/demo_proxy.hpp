// Proxy tickets for the fake service: a WebSocket whose bytes are forwarded, as
// they are, to a TCP port on 127.0.0.1 of this machine. Tests put an SSH daemon
// or a sink behind it; vorn-fake-service offers it on its demo computer for the
// bridge bench and for trying a forward by hand.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fake_service/fake_service.hpp"

namespace vorn::fake {

// Forwards the connection's messages to 127.0.0.1:port and what arrives there
// back as binary messages, until either side ends (the service's side then
// closes with 1000). A port that refuses the connection closes with 1011.
void forward_websocket_to_tcp(WebSocketPeer& peer, int port);

struct DemoProxyOptions {
  std::string slug = "demo";
  // When set, ticket requests must carry "Authorization: Bearer <api_key>"; the
  // WebSocket itself is admitted by its ticket, good for one connection.
  std::string api_key;
  std::function<void(const Request&)> on_request;
};

// POST /api/computers/<slug>/proxy-ticket {"port": N} answers a ticket valid for
// a minute whose ws_url, under /api/computers/<slug>/proxy/ws, forwards to
// 127.0.0.1:N.
void serve_demo_proxy(FakeService& service, DemoProxyOptions options = {});

}  // namespace vorn::fake
