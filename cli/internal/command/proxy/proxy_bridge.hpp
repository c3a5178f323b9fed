// The raw-byte bridge of one local TCP connection to a port of a computer, and
// the diagnostics record its connections update.
//
// Nothing is returned to the caller of a bridge: every failure ends the
// connection and is recorded in the diagnostics, never with the ticket's query
// values. A local side that closes, a normal closure by the computer and the
// end of the context are no failures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/net/tcp.hpp"
#include "platform/net/websocket.hpp"

namespace vorn::command {

class ProxyDiagnostics {
 public:
  // The target status starts as "untested".
  ProxyDiagnostics();

  // "untested", "passed" after a successful dial, "failed" after a recorded
  // failure; the last writer wins.
  std::string target_status() const;
  void set_target_status(std::string_view status);

  // Stores "failed", then the message and the time as the last error.
  void fail(std::string message);

  struct LastError {
    std::string message;  // empty when none
    std::string at;       // RFC 3339 in UTC, up to nine fractional digits
  };
  LastError last_error() const;

  std::atomic<std::int64_t> active_connections{0};
  std::atomic<std::int64_t> total_connections{0};
  std::atomic<std::int64_t> bytes_to_vm{0};
  std::atomic<std::int64_t> bytes_from_vm{0};

 private:
  mutable std::mutex status_mu_;
  std::string target_status_;
  mutable std::shared_mutex failure_mu_;
  std::string last_error_;
  std::string last_error_at_;
};

struct ProxyBridgeOptions {
  // The WebSocket client's settings; none: proxies from the real environment
  // and the system's trusted roots.
  const net::WebSocket::Options* websocket = nullptr;
  std::chrono::milliseconds handshake_timeout{45'000};
};

// Dials the address (no credential, no extra header) and copies bytes both ways
// until either side ends or the context does. The WebSocket is closed on every
// way out; the local connection is never closed here.
void bridge_proxy_websocket(const Context& ctx, std::string_view address, net::TcpConnection& local,
                            ProxyDiagnostics& diagnostics, const ProxyBridgeOptions& options = {});

// The handler of one accepted connection of a proxy agent: counts it, asks for a
// fresh ticket and bridges; the connection is closed on every way out.
void bridge_proxy(const Context& ctx, const api::Client& client, std::string_view computer, int remote_port,
                  std::unique_ptr<net::TcpConnection> local, ProxyDiagnostics& diagnostics,
                  const ProxyBridgeOptions& options = {});

// True for a failure of the computer's side that nobody asked for: false for a
// write after an orderly close and for a close frame with code 1000.
bool unexpected_proxy_remote_error(const vorn::Error& err);

// The bytes as text without leading and trailing blanks, tabs, carriage returns
// and line feeds (exactly these four).
std::string bytes_trim_space(std::string_view bytes);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string rfc3339_nano(std::chrono::system_clock::time_point t);

}  // namespace vorn::command
