// An in-process fake of the Vorn Computers service: a real HTTP/1.1 server on
// 127.0.0.1 with an ephemeral port, on its own I/O thread. Tests register routes
// and read the log of what arrived. WebSocket routes accept upgrades and run a
// script against the client; sse.hpp writes server-sent-event streams.
//
// Connections are kept alive between requests unless the request or the reply
// says "Connection: close". Handlers run on the service's I/O thread, so they
// must not block; delays are expressed in the Reply instead. A client that goes
// away is noticed at once, during a delay or a held-open reply too, and its
// connection stops counting as open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::fake {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // the raw request target, exactly as sent
  std::string path;    // the target without its query
  std::string query;   // after "?", without it
  std::vector<Header> headers;
  std::string body;    // de-chunked
  std::uint64_t body_size = 0;  // the body's length, also when it was not kept

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// Bytes of a reply, shared by every copy of it and never changed: a route
// answers each request with a copy of its Reply, and a stream of hundreds of
// MiB copied per request made the fake, not the client, the cost a bench saw.
// Made from a string (implicitly, so a string can be given wherever a reply
// takes bytes); an empty one holds nothing.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string data);
  Bytes(const char* data) : Bytes(std::string(data)) {}

  std::string_view view() const { return data_ ? std::string_view(*data_) : std::string_view(); }
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  operator std::string_view() const { return view(); }

 private:
  std::shared_ptr<const std::string> data_;
};

// One piece of a streamed reply, written after waiting `delay`.
struct Chunk {
  Bytes data;
  std::chrono::milliseconds delay{0};
};

struct Reply {
  int status = 200;
  std::vector<Header> headers;   // Content-Type defaults to application/json when a body is set
  Bytes body;
  // Streamed instead of `body`: written with chunked encoding piece by piece.
  std::vector<Chunk> chunks;
  // After the headers (and chunks), keep the connection open without ending the
  // reply until the client goes away or the server stops.
  bool hold_open = false;
  // Streamed after `chunks`, and never ending: this piece is written again and
  // again until the client goes away or the server stops (a reply of any size
  // without holding it in memory).
  Bytes endless;
  // Streamed after `chunks`: each piece it returns, until it returns an empty
  // one, which ends the reply (a reply of a known size too large to hold).
  // Called on the service's I/O thread, on the copy of the Reply that one
  // request gets, so state it captures by value starts afresh each time.
  // A generator may hand out the same Bytes again: nothing is copied.
  std::function<Bytes()> generate;
  // Close the connection after writing `body` partially: announce Content-Length
  // of the full body but write only the first `cut_after` bytes.
  std::optional<std::size_t> cut_after;
  // Announce this Content-Length instead of the body's, write `body`, then keep
  // the connection open without writing more until the client goes away.
  std::optional<std::uint64_t> declared_length;
  // With `chunks`: close the connection after them without the last chunk, as
  // a server that went away in the middle of a streamed reply would.
  bool cut_after_chunks = false;
  // Close the connection after the reply without announcing it, as a server
  // whose keep-alive timer ran out would (the client's idle connection is stale).
  bool close_after = false;
  // Delay before the status line is written.
  std::chrono::milliseconds header_delay{0};
  // With `chunks`, `endless`, `generate` or `hold_open`, the reply is chunked; otherwise it carries a
  // Content-Length. A "Connection: close" header here closes after the reply.

  static Reply json(int status, std::string body);
};

using Handler = std::function<Reply(const Request&)>;

// What a route does with a request body before its handler runs.
enum class BodyRule {
  kRead,     // read whole into the log (the default)
  kDiscard,  // read and dropped: the log has its length in body_size only
  kRefuse,   // not read: the handler answers on the head alone and the
             // connection closes after the reply, as a service refusing an
             // upload early does; what the client still sends is never read
  kStall,    // never read and never answered: the client's writes back up
             // until it gives up or the service stops
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// The service's end of an accepted WebSocket upgrade, handed to a route's script
// on a thread of its own. Every call blocks until done; after the connection has
// ended, sends do nothing. The client's messages are read all along (so its pings
// are answered and its pongs seen) and queue up for receive().
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  virtual void send_binary(std::string data) = 0;
  virtual void send_text(std::string data) = 0;
  virtual void ping(std::string payload = {}) = 0;
  // The close handshake with this code; returns once the client has answered.
  virtual void close(int code, std::string reason = {}) = 0;
  // Drops the TCP connection without a close frame.
  virtual void cut() = 0;
  // The next message from the client, or none once the connection has ended
  // (closed or cut, by either side) or when the timeout passes first.
  virtual std::optional<WsMessage> receive(std::chrono::milliseconds timeout) = 0;
  // Reads nothing more after the client's next message, so its writes back up
  // once the socket buffers are full; receive() then waits out its timeout.
  virtual void stop_reading() = 0;
  // Whether the connection has ended, seen from the service.
  virtual bool ended() const = 0;
  // Blocks until the client has answered `count` pings in all (or the timeout passes).
  virtual bool wait_pongs(int count, std::chrono::milliseconds timeout) = 0;
  // The upgrade request as it arrived.
  virtual const Request& request() const = 0;
};

// Runs once per accepted upgrade. When it returns, a connection it has not
// closed is cut.
using WebSocketScript = std::function<void(WebSocketPeer&)>;

// A certificate chain and its private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct Options {
  // Serve HTTPS with this identity instead of plain HTTP.
  std::optional<TlsIdentity> tls;
};

class FakeService {
 public:
  FakeService();  // starts listening at once
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>" ("https://" in TLS mode)

  // Routes match the method exactly and the path (without query) either exactly or,
  // for a pattern ending in "*", by prefix. Later registrations win. Unmatched
  // requests get 404 {"detail":"not found"}.
  void route(std::string method, std::string path_pattern, Handler handler);
  void route(std::string method, std::string path_pattern, Reply reply);
  // The same with a rule for the request body; with kRefuse and kStall the
  // request is logged as soon as its head has arrived, with an empty body.
  void route(std::string method, std::string path_pattern, Handler handler, BodyRule rule);
  void route(std::string method, std::string path_pattern, Reply reply, BodyRule rule);
  // A GET carrying a WebSocket upgrade to a matching path is accepted and handed
  // to `script`; other requests to the path go to the plain routes (so a plain
  // route on the same path refuses the upgrade with its reply). The upgrade
  // request is logged like any other.
  void route_websocket(std::string path_pattern, WebSocketScript script);

  // Everything that arrived, in order.
  std::vector<Request> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Connections currently open (to check that clients close or reuse them).
  int open_connections() const;
  // Connections accepted since the start.
  int accepted_connections() const;
  // Blocks until exactly `count` connections are open (or the timeout passes).
  bool wait_open_connections(int count, std::chrono::milliseconds timeout) const;
  // Blocks until a request matching method and path has arrived (or the timeout passes).
  bool wait_for(std::string_view method, std::string_view path, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::fake
