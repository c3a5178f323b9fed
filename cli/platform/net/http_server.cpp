// The loopback HTTP server: an accept thread and a thread per connection.
//
// Requests are framed by Beast's request parser, fed from a buffer of our own
// that holds only what the parser has not taken yet: while the headers arrive
// that is at most the header bound and one read, and during the body only an
// unfinished chunk line or trailer, itself bounded. Every read runs under a
// deadline context made from the server's own, so close() ends it as surely as
// the time-out does.
#include "platform/net/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/core/task_group.hpp"

namespace vorn::net {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// What a chunked body may carry besides its bytes: an unfinished chunk line or
// trailer held at once, and in all (beyond twice the body bound).
constexpr std::size_t kFramingAllowance = 64 * 1024;
// Closing a socket whose peer's bytes are still unread resets the connection,
// and a reset can destroy the reply before the client reads it. So a reply the
// server closes after is followed by our end of the stream, then by reading and
// dropping what still arrives, until the client pauses or a bound is reached.
constexpr std::chrono::milliseconds kLingerPause{1000};
constexpr std::chrono::milliseconds kLingerMax{5000};
constexpr std::size_t kLingerBytes = 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value ("keep-alive, close") holds the token.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_name(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), token_char); }

// A handler's value cannot end its header line early or start another.
std::string field_value(std::string_view value) {
  std::string v(value);
  for (char& c : v) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return v;
}

std::string_view reason_of(int status) {
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return {};
  const auto r = http::obsolete_reason(known);
  return {r.data(), r.size()};
}

// Replies that carry neither a body nor its length.
bool bodyless(int status) { return status == 204 || status == 304; }

ServerResponse plain(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

ServerResponse refusal(int status) {
  return plain(status, std::to_string(status) + " " + std::string(reason_of(status)) + "\n");
}

// What reading one request came to.
struct Incoming {
  enum class Kind { request, refuse, drop };
  Kind kind = Kind::drop;
  int status = 0;  // refuse: the reply's status
  ServerRequest request;
  bool keep_alive = false;
  bool http10 = false;
  bool head = false;
};

Incoming refuse(int status) {
  Incoming in;
  in.kind = Incoming::Kind::refuse;
  in.status = status;
  return in;
}

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void Router::handle(std::string method, std::string path, ServerHandler handler) {
  for (auto& r : routes_) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

ServerResponse Router::serve(const ServerRequest& request) const {
  std::string allow;
  for (const auto& r : routes_) {
    if (r.path != request.path) continue;
    if (r.method == request.method) return r.handler ? r.handler(request) : ServerResponse{};
    if (!allow.empty()) allow += ", ";
    allow += r.method;
  }
  if (allow.empty()) return plain(404, "404 page not found\n");
  auto r = plain(405, "Method Not Allowed\n");
  r.headers.push_back({"Allow", std::move(allow)});
  return r;
}

ServerHandler Router::handler() const {
  return [this](const ServerRequest& request) { return serve(request); };
}

struct HttpServer::Impl {
  std::unique_ptr<TcpListener> listener;
  ServerHandler handler;
  ServerOptions options;
  Context ctx = Context::background().with_cancel();
  int port = 0;
  std::thread acceptor;

  // Held through close(), so that every caller returns only once it is over.
  std::mutex close_mu;
  bool closed = false;

  std::mutex mu;  // guards closing and connections
  bool closing = false;
  std::set<std::shared_ptr<TcpConnection>> connections;  // each until its task lets go of it
  TaskGroup tasks;

  void accept_loop();
  void serve_connection(TcpConnection& conn);
  Incoming read_request(TcpConnection& conn, std::string& pending);
  bool write_reply(TcpConnection& conn, const Incoming& in, const ServerResponse& r, bool close);
  void linger(TcpConnection& conn);
  void close();
};

void HttpServer::Impl::accept_loop() {
  for (;;) {
    auto accepted = listener->accept(ctx);
    if (!accepted) return;  // closed, or the listener itself is broken
    std::shared_ptr<TcpConnection> conn = std::move(*accepted);
    if (options.admit) {
      bool admitted = false;
      try {
        admitted = options.admit(*conn);
      } catch (...) {
      }
      if (!admitted) continue;
    }

    {
      std::lock_guard lock(mu);
      if (closing) return;
      connections.insert(conn);
    }
    // close() joins this loop before the tasks, so none starts after it looked.
    bool started = tasks.start([this, conn]() mutable {
      try {
        serve_connection(*conn);
      } catch (...) {
        // Out of memory, most likely; the connection is dropped.
      }
      conn->shutdown();
      {
        std::lock_guard lock(mu);
        connections.erase(conn);
      }
      // conn goes with this task, closing the descriptor once no one else can
      // be waiting on it.
      conn.reset();
    });
    if (!started) {
      std::lock_guard lock(mu);
      connections.erase(conn);  // without a thread the connection is dropped
    }
  }
}

Incoming HttpServer::Impl::read_request(TcpConnection& conn, std::string& pending) {
  http::request_parser<http::string_body> parser;
  const std::size_t header_max = options.max_header_bytes;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(std::max<std::size_t>(header_max, 1), std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(static_cast<std::uint64_t>(options.max_body_bytes));
  // One element at a time until the headers are done, so that what they took
  // is known exactly; then everything that has arrived at once.
  parser.eager(false);

  Context deadline = ctx.with_timeout(options.read_header_timeout);
  bool header_done = false;
  std::size_t header_bytes = 0;
  std::size_t body_bytes = 0;  // on the wire, framing included
  const std::size_t body_wire_max = 2 * options.max_body_bytes + kFramingAllowance;
  std::array<char, kReadChunk> buf;

  for (;;) {
    while (!pending.empty() && !parser.is_done()) {
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
      } catch (const std::length_error&) {
        // Beast's fields hold no name or value of 64 KiB or more; the head's
        // bound keeps them out of the headers, not out of a chunked trailer.
        return refuse(431);
      }
      pending.erase(0, used);
      if (header_done) {
        body_bytes += used;
      } else {
        header_bytes += used;
      }
      if (ec == http::error::need_more) break;
      if (ec == http::error::header_limit) return refuse(431);
      if (ec == http::error::body_limit) return refuse(413);
      if (ec) return refuse(400);
      if (!header_done && parser.is_header_done()) {
        header_done = true;
        // Beast bounds the request line and the fields each on their own.
        if (header_bytes > header_max) return refuse(431);
        parser.eager(true);
        deadline = ctx.with_timeout(options.read_header_timeout);
        const auto& msg = parser.get();
        if (!parser.is_done() && msg.version() >= 11) {
          const auto expect = msg[http::field::expect];
          if (iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
            if (!conn.write(deadline, "HTTP/1.1 100 Continue\r\n\r\n")) return {};
          }
        }
      }
      if (used == 0) break;
    }
    if (parser.is_done()) break;
    if (!header_done && header_bytes + pending.size() > header_max) return refuse(431);
    if (header_done && (pending.size() > kFramingAllowance || body_bytes + pending.size() > body_wire_max)) {
      return refuse(413);
    }
    // A time-out, close(), the client's end or a failure: no reply is owed.
    auto n = conn.read(deadline, buf);
    if (!n || *n == 0) return {};
    pending.append(buf.data(), *n);
  }

  auto msg = parser.release();
  Incoming in;
  in.kind = Incoming::Kind::request;
  in.keep_alive = msg.keep_alive();
  in.http10 = msg.version() < 11;
  const auto method = msg.method_string();
  const auto target = msg.target();
  in.request.method.assign(method.data(), method.size());
  in.request.target.assign(target.data(), target.size());
  in.request.path = in.request.target.substr(0, in.request.target.find('?'));
  in.head = in.request.method == "HEAD";
  for (const auto& f : msg) {
    const auto name = f.name_string();
    const auto value = f.value();
    in.request.headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  in.request.body = std::move(msg.body());
  return in;
}

bool HttpServer::Impl::write_reply(TcpConnection& conn, const Incoming& in, const ServerResponse& r, bool close) {
  const bool no_body = bodyless(r.status);
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " ";
  out += reason_of(r.status);
  out += "\r\n";
  for (const auto& h : r.headers) {
    if (!valid_name(h.name) || iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding") ||
        iequals(h.name, "Connection")) {
      continue;
    }
    out += h.name;
    out += ": ";
    out += field_value(h.value);
    out += "\r\n";
  }
  if (!no_body) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) {
    out += "Connection: close\r\n";
  } else if (in.http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!no_body && !in.head) out += r.body;
  return conn.write(ctx.with_timeout(options.write_timeout), out).has_value();
}

void HttpServer::Impl::linger(TcpConnection& conn) {
  ::shutdown(conn.fd(), SHUT_WR);
  const auto give_up = Context::Clock::now() + kLingerMax;
  std::array<char, kReadChunk> buf;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto n = conn.read(ctx.with_deadline(std::min(Context::Clock::now() + kLingerPause, give_up)), buf);
    if (!n || *n == 0) return;
    dropped += *n;
  }
}

void HttpServer::Impl::serve_connection(TcpConnection& conn) {
  std::string pending;  // received, not yet parsed: the rest of a pipelined stream
  for (;;) {
    Incoming in = read_request(conn, pending);
    if (in.kind == Incoming::Kind::drop) return;
    if (in.kind == Incoming::Kind::refuse) {
      if (write_reply(conn, in, refusal(in.status), true)) linger(conn);
      return;
    }

    ServerResponse r;
    bool failed = false;
    try {
      r = handler(in.request);
    } catch (...) {
      failed = true;
    }
    if (!failed && (r.status < 200 || r.status > 999)) failed = true;
    if (failed) r = refusal(500);
    bool close = failed || !in.keep_alive;
    for (const auto& h : r.headers) {
      if (iequals(h.name, "Connection") && has_token(h.value, "close")) close = true;
    }

    const bool written = write_reply(conn, in, r, close);
    if (r.after_write) {
      try {
        r.after_write();
      } catch (...) {
      }
    }
    if (!written) return;
    if (close) {
      linger(conn);
      return;
    }
  }
}

void HttpServer::Impl::close() {
  std::lock_guard closing_lock(close_mu);
  if (closed) return;
  closed = true;
  {
    std::lock_guard lock(mu);
    closing = true;
  }
  ctx.cancel();
  listener->shutdown();
  if (acceptor.joinable()) acceptor.join();
  {
    std::lock_guard lock(mu);
    // Shut down, not closed: their threads may still be reading; each closes
    // its own connection once it lets go of it.
    for (const auto& conn : connections) conn->shutdown();
  }
  tasks.join_all();
  (void)listener->close();
}

Result<std::unique_ptr<HttpServer>> HttpServer::serve(std::unique_ptr<TcpListener> listener, ServerHandler handler,
                                                      ServerOptions options) {
  if (!listener) return fail("http server: no listener");
  if (!handler) return fail("http server: no handler");
  auto impl = std::make_unique<Impl>();
  impl->port = listener->port();
  impl->listener = std::move(listener);
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  try {
    impl->acceptor = std::thread([p = impl.get()] { p->accept_loop(); });
  } catch (...) {
    return fail("http server: cannot start the accepting thread");
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { close(); }

int HttpServer::port() const { return impl_->port; }

void HttpServer::close() { impl_->close(); }

// The peer's owner, from the kernel's socket tables.

namespace {

constexpr std::size_t kTableMax = 16 * 1024 * 1024;
constexpr std::size_t kLineMax = 4096;

// As the tables print them: each 32-bit word of the address as the number it
// is in memory, then the port.
std::string table_address(const in6_addr& a, std::uint16_t port) {
  std::uint32_t w[4];
  std::memcpy(w, &a, sizeof w);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], port);
  return buf;
}

std::string table_address(const in_addr& a, std::uint16_t port) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(a.s_addr), port);
  return buf;
}

in6_addr v4_mapped(const in_addr& a) {
  in6_addr m{};
  m.s6_addr[10] = 0xFF;
  m.s6_addr[11] = 0xFF;
  std::memcpy(&m.s6_addr[12], &a, 4);
  return m;
}

// "  12: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000 ..."
std::optional<uid_t> match_line(std::string_view line, std::string_view local, std::string_view remote) {
  std::array<std::string_view, 8> f;
  std::size_t count = 0;
  while (count < f.size()) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t");
    f[count++] = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  if (count < f.size() || !iequals(f[1], local) || !iequals(f[2], remote)) return std::nullopt;
  // Time-wait and half-open entries print uid 0, whoever owned them.
  if (f[3] == "06" || f[3] == "03" || f[3] == "0C") return std::nullopt;
  std::uint64_t uid = 0;
  if (f[7].empty() || f[7].size() > 10) return std::nullopt;
  for (char c : f[7]) {
    if (c < '0' || c > '9') return std::nullopt;
    uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (uid > std::numeric_limits<uid_t>::max()) return std::nullopt;
  return static_cast<uid_t>(uid);
}

std::optional<uid_t> find_in_table(const char* path, std::string_view local, std::string_view remote) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<uid_t> found;
  std::string line;
  std::array<char, 64 * 1024> buf;
  std::size_t total = 0;
  bool first = true;  // the column titles
  while (!found && total < kTableMax) {
    const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), kTableMax - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!found && !chunk.empty()) {
      const auto nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      if (line.size() > kLineMax) {
        ::close(fd);
        return std::nullopt;
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!first) found = match_line(line, local, remote);
      first = false;
      line.clear();
    }
  }
  ::close(fd);
  return found;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(const TcpConnection& conn) {
  sockaddr_storage ours{}, peer{};
  socklen_t ours_len = sizeof ours, peer_len = sizeof peer;
  if (::getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      ::getpeername(conn.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ours.ss_family != peer.ss_family) {
    return std::nullopt;
  }
  // The peer's socket is the one bound to its address and connected to ours.
  if (ours.ss_family == AF_INET) {
    const auto& o = reinterpret_cast<const sockaddr_in&>(ours);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    const std::uint16_t op = ntohs(o.sin_port), pp = ntohs(p.sin_port);
    if (auto uid = find_in_table("/proc/net/tcp", table_address(p.sin_addr, pp), table_address(o.sin_addr, op))) {
      return uid;
    }
    // An IPv6 socket may have reached our IPv4 one at a mapped address.
    return find_in_table("/proc/net/tcp6", table_address(v4_mapped(p.sin_addr), pp),
                         table_address(v4_mapped(o.sin_addr), op));
  }
  if (ours.ss_family == AF_INET6) {
    const auto& o = reinterpret_cast<const sockaddr_in6&>(ours);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    return find_in_table("/proc/net/tcp6", table_address(p.sin6_addr, ntohs(p.sin6_port)),
                         table_address(o.sin6_addr, ntohs(o.sin6_port)));
  }
  return std::nullopt;
}

}  // namespace vorn::net
