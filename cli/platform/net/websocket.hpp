// WebSocket client (RFC 6455) over the HTTP client's dialler: the same proxies
// (CONNECT tunnel for wss, and for ws too, since the upgraded connection is no
// longer HTTP a forward proxy could relay), the same verified TLS with SNI, the
// same I/O thread and the same prompt cancellation through the Context.
//
// The upgrade request carries only what the protocol needs (Host, Upgrade,
// Connection, Sec-WebSocket-Key, Sec-WebSocket-Version): no credentials, no
// Origin, no subprotocol, no extensions, no user agent. Pings from the server
// are answered while a read is outstanding; the client never pings by itself,
// so the protocol on top keeps its own keep-alive.
//
// One read and one write may be outstanding at the same time, from two threads.
// Ending a read's or a write's context (or a write's deadline) tears the
// connection down: a WebSocket cannot abandon half a frame and go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/net/http.hpp"

namespace vorn::net {

// Detail of the error a read returns once the server has sent a close frame.
struct CloseFrame {
  int code = 0;  // 1005 when the frame carried no code
  std::string reason;
};

// Detail of the error a dial returns when the server answered the upgrade
// with anything but 101, in a reply read whole (one that could not be read is
// reported as what went wrong with it, and carries no status). The body is
// cut to its first kHandshakeBodyLimit bytes: it only ever explains the refusal.
inline constexpr std::size_t kHandshakeBodyLimit = 4096;
struct HandshakeFailure {
  int status = 0;
  std::string body;
};

// Detail of the error a write returns once a close frame has been exchanged:
// the connection ended in order, it did not break.
struct WriteAfterClose {};

class WebSocket {
 public:
  // Proxies, test CA and the loopback proxy switch as for Client.
  using Options = Client::Options;

  struct Message {
    bool binary = false;
    std::string data;
  };

  // One part of a message as it arrived.
  struct Piece {
    std::size_t size = 0;  // bytes placed at the start of the buffer; may be 0
    bool binary = false;
    bool last = false;     // the message ends with this part
  };

  // `url` is ws:// or wss://; the whole dial (lookup, connect, tunnel, TLS,
  // upgrade) must finish within `timeout`. Proxies come from the process
  // environment in the first form, from `options` in the second.
  static Result<std::unique_ptr<WebSocket>> dial(const Context& ctx, std::string url,
                                                 std::chrono::milliseconds timeout);
  static Result<std::unique_ptr<WebSocket>> dial(const Context& ctx, std::string url,
                                                 std::chrono::milliseconds timeout, const Options& options);

  ~WebSocket();  // aborts
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next whole message. A message longer than max_size fails (and closes
  // the connection with 1009); a close frame from the server fails with a
  // CloseFrame detail; the end of the connection without one is a plain error.
  Result<Message> read(const Context& ctx, std::size_t max_size);

  // Whatever part of the next message has arrived, up to buf.size() bytes: no
  // whole message is buffered and there is no size limit. Failures as for read.
  Result<Piece> read_some(const Context& ctx, std::span<char> buf);

  // Sends one whole binary message, failing if it is not written within `deadline`.
  Status write_binary(const Context& ctx, std::string_view data, std::chrono::milliseconds deadline);
  // The same with no deadline: it waits as long as the peer takes to read.
  Status write_binary(const Context& ctx, std::string_view data);

  // Closes the transport at once, without a close handshake; outstanding and
  // later reads and writes fail. Idempotent, callable from any thread.
  void abort();

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::net
