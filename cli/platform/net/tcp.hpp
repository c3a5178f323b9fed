// Local TCP: a listener on the loopback interface and the byte streams it
// accepts, read and written under a Context.
//
// Every wait is a poll() beside the context's done descriptor and the object's
// own wake-up descriptor, so a cancellation or a shutdown() from another thread
// ends it at once. A descriptor is never closed while another thread may be
// blocked on it: shutdown() wakes the waiters, the owner joins them, and only the
// destructor (or close()) closes. Descriptors are close-on-exec, so no child
// process inherits them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace vorn::net {

class TcpConnection {
 public:
  // Takes over a connected, non-blocking, close-on-exec socket.
  explicit TcpConnection(int fd);
  ~TcpConnection();  // closes the descriptor
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // What has arrived, up to buf.size() bytes, waiting for at least one; 0 is the
  // end of the stream (the peer's, or ours after shutdown()). When the context
  // ends first, its error.
  Result<std::size_t> read(const Context& ctx, std::span<char> buf);
  // All of data, or an error ("write tcp ...: broken pipe", the context's error).
  Status write(const Context& ctx, std::string_view data);

  // Ends both directions now, from any thread: reads see the end of the stream,
  // writes fail, the peer sees the connection close. The descriptor stays open
  // until the destructor. Idempotent.
  void shutdown();

  // The descriptor, for layers of this library that serve the connection on
  // the I/O thread (they work on a copy of their own); not for closing.
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A connection to 127.0.0.1 at the port, for tests and benches of servers here.
Result<std::unique_ptr<TcpConnection>> dial_loopback(const Context& ctx, int port);

class TcpListener {
 public:
  // Listens on 127.0.0.1 at the port; 0 lets the system choose one.
  static Result<std::unique_ptr<TcpListener>> listen_loopback(int port);
  ~TcpListener();  // close(), ignoring its result; no accept may be running
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int port() const { return port_; }

  // The next connection. A failure that concerns one connection only (it was
  // aborted, the network it came over is unreachable, a protocol error) is
  // passed over; a shortage of descriptors, buffers or memory waits 100 ms and
  // tries again. Fails only when the context ends (its error), when shutdown()
  // or close() was called ("accept tcp 127.0.0.1:<port>: use of closed network
  // connection"), or when the listener itself is broken.
  Result<std::unique_ptr<TcpConnection>> accept(const Context& ctx);

  // Wakes an accept in progress and fails every later one; from any thread.
  void shutdown();
  // Closes the listening descriptor. Call it once no accept can be running;
  // a second call succeeds and does nothing.
  Status close();

 private:
  TcpListener(int fd, int wake_fd, int port);
  int fd_;
  int wake_fd_;
  int port_;
};

}  // namespace vorn::net
