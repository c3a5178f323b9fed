// A small HTTP/1.1 server for loopback control endpoints: requests routed by
// method and path, each connection served on a thread of its own, every read
// bounded in size and time.
//
// It speaks to local tools only, never to the network at large, so it keeps to
// what such a client sends: Content-Length or chunked bodies, keep-alive, and
// "Connection: close". A connection whose headers have not all arrived within
// the read-header time-out (counted from the moment the server starts waiting
// for a request, so an idle keep-alive connection ends after it too) is closed;
// headers beyond their bound get 431, a body beyond its bound 413, a request
// that does not parse 400, each followed by closing the connection. The body
// has the same time to arrive, counted from the end of the headers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/net/http.hpp"
#include "platform/net/tcp.hpp"

namespace vorn::net {

struct ServerRequest {
  std::string method;  // as sent, case-sensitive ("GET", "POST")
  std::string target;  // the request target as sent ("/status", "/a?b=c")
  std::string path;    // the target without its query
  std::vector<Header> headers;
  std::string body;

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;  // 200 to 999; anything else is answered as a failed handler
  // Content-Length is always the server's own (Transfer-Encoding is dropped);
  // "Connection: close" here closes the connection after this reply.
  std::vector<Header> headers;
  std::string body;
  // Runs on the connection's thread once the whole reply has been written (or
  // its write failed, or close() dropped it); for effects that must follow the
  // answer. It must not call the server's close(), which joins this thread.
  std::function<void()> after_write;
};

// Runs on the connection's thread. One that throws is answered with 500 and
// the connection closed.
using ServerHandler = std::function<ServerResponse(const ServerRequest&)>;

// Routes by exact path and method. A path without a route gets 404 with the
// plain-text body "404 page not found\n"; a known path with another method gets
// 405 with "Method Not Allowed\n" and an Allow header listing the path's methods
// in the order they were added. Both come before any handler runs, so a handler
// that checks a token never sees them.
class Router {
 public:
  // A second route for the same method and path replaces the first.
  void handle(std::string method, std::string path, ServerHandler handler);
  ServerResponse serve(const ServerRequest& request) const;
  // The router as a server handler; the router must outlive it and gain no
  // routes while it serves.
  ServerHandler handler() const;

 private:
  struct Route {
    std::string method;
    std::string path;
    ServerHandler handler;
  };
  std::vector<Route> routes_;
};

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{1000};
  std::size_t max_header_bytes = 64 * 1024;  // request line and headers together
  std::size_t max_body_bytes = 64 * 1024;
  // Asked on every accepted connection before any byte of it is read, on the
  // accepting thread (so it should be quick); false closes the connection
  // unanswered. None: every connection is served.
  std::function<bool(const TcpConnection&)> admit;
  // How long a reply may take to be written to a client that does not read it.
  std::chrono::milliseconds write_timeout{10000};
};

class HttpServer {
 public:
  // Serves the listener on a thread of its own until close(). Requests of
  // different connections run concurrently; one connection's run in order.
  static Result<std::unique_ptr<HttpServer>> serve(std::unique_ptr<TcpListener> listener, ServerHandler handler,
                                                   ServerOptions options = {});
  ~HttpServer();  // close()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;

  // Stops accepting, shuts down every connection (a handler that is running
  // finishes, its reply is dropped), joins every thread and closes the
  // listener. Idempotent; nothing of the server runs once it returns. Not from
  // a handler or an after_write, whose own thread it would join.
  void close();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The user that owns the other end of a connection between two loopback
// sockets of this machine, looked up in /proc/net/tcp (and tcp6) by the
// connection's address pair; none when it cannot be found there.
std::optional<uid_t> loopback_peer_uid(const TcpConnection& conn);

}  // namespace vorn::net
