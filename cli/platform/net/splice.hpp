// A two-way copy between a local TCP connection and a WebSocket, run on the
// network layer's I/O thread: no thread of the caller's is spent on it, so one
// process can bridge many connections at once.
//
// Each direction has one operation in flight at a time (a read, then the write
// of what it read), so a slow reader on either side holds back the other side's
// sender instead of filling memory. Each local read of up to 32768 bytes becomes
// one binary message at once; each part of a received message is written to the
// local connection as it arrives, text or binary, whatever the message's size.
//
// The first direction to end ends both: there is no half-close. The splice then
// drops the WebSocket's network connection without a close handshake and stops
// using the local connection, whose descriptor stays the caller's (the splice
// works on a copy of its own).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/net/tcp.hpp"
#include "platform/net/websocket.hpp"

namespace vorn::net {

// How a splice ended.
struct SpliceEnd {
  // The WebSocket side ended it (its read or write failed, a close frame
  // included); otherwise the local connection did (its end of stream included,
  // as the error "EOF").
  bool remote = false;
  Error error{"EOF"};
};

class Splice {
 public:
  // Every hook runs on the I/O thread, must not block, and never runs again
  // once stop() has returned.
  struct Hooks {
    std::function<void(std::size_t)> sent;      // bytes read locally, now sent as one message
    std::function<void(std::size_t)> received;  // payload bytes received, now written locally
    std::function<void(const SpliceEnd&)> ended;  // once, when the first direction ends
  };

  // Starts copying at once. Both connections must outlive the Splice; the
  // WebSocket must not be read or written by anyone else meanwhile.
  static Result<std::unique_ptr<Splice>> start(TcpConnection& local, WebSocket& remote, Hooks hooks);
  ~Splice();  // stop()
  Splice(const Splice&) = delete;
  Splice& operator=(const Splice&) = delete;

  // Blocks until the splice ends (how) or the context ends first (none).
  std::optional<SpliceEnd> wait(const Context& ctx);
  // Ends the splice if it is still running and returns once the I/O thread has
  // let go of the hooks. Must not be called on the I/O thread (from a hook).
  void stop();

  struct State;

 private:
  explicit Splice(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vorn::net
