// One coroutine per connection on the service's own io_context. Replies are
// written by hand rather than through a serializer, so tests control exactly
// which bytes go out (cut-short bodies, replies that never end).
#include "fake_service/fake_service.hpp"
// First: it changes how Asio's SSL is compiled, as in the client linked beside it.
#include "platform/net/asio_ssl.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <future>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace vorn::fake {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fake service: %s\n", what.c_str());
  std::abort();
}

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  BodyRule rule = BodyRule::kRead;

  bool matches(const Request& r) const {
    if (r.method != method) return false;
    if (!pattern.empty() && pattern.back() == '*') {
      return std::string_view(r.path).starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    }
    return r.path == pattern;
  }
};

struct Session {
  explicit Session(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  tcp::socket sock;
  std::optional<ssl::stream<tcp::socket>> tls;
  asio::steady_timer timer;

  tcp::socket& lowest() { return tls ? tls->next_layer() : sock; }
  void stop() {
    error_code ignored;
    lowest().close(ignored);
    timer.cancel();
  }
};

struct WsRoute {
  std::string pattern;
  WebSocketScript script;

  bool matches(const Request& r) const {
    if (r.method != "GET") return false;
    if (!pattern.empty() && pattern.back() == '*') {
      return std::string_view(r.path).starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
    }
    return r.path == pattern;
  }
};

// What the script thread and the reader coroutine share.
class PeerState : public WebSocketPeer {
 public:
  explicit PeerState(Request r) : request_(std::move(r)) {}

  std::optional<WsMessage> receive(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return std::nullopt;
    auto m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  bool ended() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool wait_pongs(int count, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pongs_ >= count; });
  }
  const Request& request() const override { return request_; }
  void stop_reading() override { stop_reading_ = true; }
  bool reading_stopped() const { return stop_reading_; }

  void push(WsMessage m) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  void pong() {
    {
      std::lock_guard lock(mu_);
      ++pongs_;
    }
    cv_.notify_all();
  }

 private:
  Request request_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WsMessage> queue_;
  bool ended_ = false;
  int pongs_ = 0;
  std::atomic<bool> stop_reading_{false};
};

// The Beast stream rides on a reference to the session's stream; the session
// outlives it, because the serving coroutine waits for the script to finish.
template <class Stream>
class Peer final : public PeerState {
 public:
  Peer(Stream& stream, Session& s, Request r)
      : PeerState(std::move(r)), ws(stream), session(s), done(s.timer.get_executor()) {}

  void send_binary(std::string data) override { write(true, std::move(data)); }
  void send_text(std::string data) override { write(false, std::move(data)); }
  void ping(std::string payload) override {
    run([this, payload = std::move(payload)]() -> asio::awaitable<void> {
      websocket::ping_data p(payload.data(), payload.data() + std::min(payload.size(), std::size_t{125}));
      co_await ws.async_ping(p, kTuple);
    });
  }
  void close(int code, std::string reason) override {
    closed = true;
    run([this, code, reason = std::move(reason)]() -> asio::awaitable<void> {
      websocket::close_reason why(static_cast<std::uint16_t>(code));
      why.reason = reason;
      co_await ws.async_close(why, kTuple);
    });
  }
  void cut() override {
    run([this]() -> asio::awaitable<void> {
      error_code ignored;
      session.lowest().close(ignored);
      co_return;
    });
  }

  websocket::stream<Stream&> ws;
  Session& session;
  asio::steady_timer done;  // cancelled when the script has returned
  bool script_done = false;  // I/O thread only
  std::atomic<bool> closed{false};

 private:
  void write(bool binary, std::string data) {
    run([this, binary, data = std::move(data)]() -> asio::awaitable<void> {
      ws.binary(binary);
      co_await ws.async_write(asio::buffer(data), kTuple);
    });
  }

  // Runs an operation on the I/O thread and waits for it.
  template <class F>
  void run(F f) {
    std::promise<void> finished;
    auto fut = finished.get_future();
    asio::co_spawn(session.timer.get_executor(), std::move(f), [&finished](std::exception_ptr) { finished.set_value(); });
    fut.wait();
  }
};

std::string status_line(int status) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  if (reason == "<unknown-status>") reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// The size line of a chunk of `n` bytes.
std::string chunk_size_line(std::size_t n) {
  char line[24];
  int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
  return std::string(line, static_cast<std::size_t>(len));
}

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

Bytes::Bytes(std::string data)
    : data_(data.empty() ? nullptr : std::make_shared<const std::string>(std::move(data))) {}

std::optional<std::string> Request::header(std::string_view name) const { return find_header(headers, name); }

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct FakeService::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  std::optional<ssl::context> tls_ctx;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  std::vector<WsRoute> ws_routes;
  std::vector<std::thread> scripts;  // joined before the I/O thread stops
  std::vector<Request> log;
  int open = 0;
  int accepted = 0;

  // I/O thread only.
  std::set<std::shared_ptr<Session>> sessions;
  bool stopping = false;

  // Declared last: destroyed first, while what the coroutines touch still exists.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  void record(const Request& r) {
    {
      std::lock_guard lock(mu);
      log.push_back(r);
    }
    cv.notify_all();
  }

  void count_open(int delta) {
    {
      std::lock_guard lock(mu);
      open += delta;
      if (delta > 0) ++accepted;
    }
    cv.notify_all();
  }

  WebSocketScript websocket_script(const Request& r) {
    std::lock_guard lock(mu);
    for (auto it = ws_routes.rbegin(); it != ws_routes.rend(); ++it) {
      if (it->matches(r)) return it->script;
    }
    return nullptr;
  }

  // Accepts the upgrade, starts the script and reads the client's messages until
  // the connection ends; returns only once the script has returned.
  template <class Stream>
  asio::awaitable<void> websocket_session(Stream& stream, Session& s, http::request<http::string_body> upgrade,
                                          Request r, WebSocketScript script) {
    auto peer = std::make_shared<Peer<Stream>>(stream, s, std::move(r));
    peer->ws.control_callback([p = peer.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) p->pong();
    });
    auto [ec] = co_await peer->ws.async_accept(upgrade, kTuple);
    if (ec) co_return;
    peer->done.expires_at(asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mu);
      scripts.emplace_back([peer, script = std::move(script)] {
        script(*peer);
        asio::post(peer->done.get_executor(), [peer] {
          if (!peer->closed) {
            error_code ignored;
            peer->session.lowest().close(ignored);
          }
          peer->script_done = true;
          peer->done.cancel();
        });
      });
    }
    // One buffer for the whole connection: a fresh one per message made the
    // allocator the limit of a bulk bench through the fake.
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      auto [rec, n] = co_await peer->ws.async_read(buf, kTuple);
      if (rec) break;
      peer->push({peer->ws.got_binary(), beast::buffers_to_string(buf.data())});
      if (peer->reading_stopped()) break;
    }
    // Not reading any more, the service cannot tell when the client goes.
    if (!peer->reading_stopped()) peer->end();
    while (!peer->script_done) co_await peer->done.async_wait(kTuple);
  }

  // The route a request goes to; none (with the default rule) when no route matches.
  std::pair<Handler, BodyRule> find_route(const Request& r) {
    std::lock_guard lock(mu);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->matches(r)) return {it->handler, it->rule};
    }
    return {nullptr, BodyRule::kRead};
  }

  Reply dispatch(const Request& r) {
    Handler handler = find_route(r).first;
    if (!handler) return Reply::json(404, R"({"detail":"not found"})");
    return handler(r);
  }

  // Waits `d`; false when the server stops or the client goes away meanwhile
  // (seen as the end of its stream; a client that sends data is not watched
  // further until the pause ends).
  asio::awaitable<bool> pause(Session& s, std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return !stopping;
    struct Watch {
      bool active = true;
      bool gone = false;
    };
    auto watch = std::make_shared<Watch>();
    s.timer.expires_after(d);
    s.lowest().async_wait(tcp::socket::wait_read, [&s, watch](error_code ec) {
      if (ec || !watch->active) return;
      char c;
      error_code peek_ec;
      std::size_t n = s.lowest().receive(asio::buffer(&c, 1), tcp::socket::message_peek, peek_ec);
      if (peek_ec || n == 0) {
        watch->gone = true;
        s.timer.cancel();
      }
    });
    auto [ec] = co_await s.timer.async_wait(kTuple);
    watch->active = false;
    error_code ignored;
    s.lowest().cancel(ignored);
    co_return !ec && !watch->gone && !stopping;
  }

  // One gathered write; false when the client went.
  template <class Stream, class Buffers>
  asio::awaitable<bool> send(Stream& stream, const Buffers& buffers) {
    auto [ec, n] = co_await asio::async_write(stream, buffers, kTuple);
    co_return !ec;
  }

  // `before` (when there is any), then `data` as one chunk. The data goes out
  // from where it lies: a reply's bytes are shared by every request it answers.
  template <class Stream>
  asio::awaitable<bool> send_chunk(Stream& stream, std::string_view data, std::string_view before = {}) {
    const std::string size_line = chunk_size_line(data.size());
    const std::array<asio::const_buffer, 4> pieces{asio::buffer(before), asio::buffer(size_line), asio::buffer(data),
                                                   asio::buffer(kLineEnd)};
    co_return co_await send(stream, pieces);
  }

  // Never ends the reply: waits for the client to go away (or the stop); always false.
  asio::awaitable<bool> hold(Session& s) {
    char scratch[512];
    for (;;) {
      auto [ec, n] = co_await s.lowest().async_read_some(asio::buffer(scratch), kTuple);
      if (ec) co_return false;
    }
  }

  // Writes one reply; false when the connection must close after it.
  template <class Stream>
  asio::awaitable<bool> reply(Stream& stream, Session& s, const Request& req, Reply rep, bool keep_alive) {
    if (!co_await pause(s, rep.header_delay)) co_return false;
    bool streamed = !rep.chunks.empty() || rep.hold_open || !rep.endless.empty() || rep.generate;
    if (auto c = find_header(rep.headers, "Connection"); c && iequals(*c, "close")) keep_alive = false;

    std::string head = status_line(rep.status);
    for (const auto& h : rep.headers) head += h.name + ": " + h.value + "\r\n";
    if (!rep.body.empty() && !find_header(rep.headers, "Content-Type")) head += "Content-Type: application/json\r\n";
    if (streamed) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: " + std::to_string(rep.declared_length.value_or(rep.body.size())) + "\r\n";
    }
    if (!keep_alive && !find_header(rep.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";

    if (!streamed) {
      bool cut = rep.cut_after.has_value();
      std::string_view body = req.method == "HEAD" ? std::string_view() : rep.body.view();
      if (cut) body = body.substr(0, *rep.cut_after);
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};
      if (!co_await send(stream, pieces)) co_return false;
      if (rep.declared_length) co_return co_await hold(s);
      co_return keep_alive && !cut && !rep.close_after;
    }

    if (!rep.body.empty()) {
      if (!co_await send_chunk(stream, rep.body, head)) co_return false;
    } else if (!co_await send(stream, asio::buffer(head))) {
      co_return false;
    }
    for (const auto& c : rep.chunks) {
      if (!co_await pause(s, c.delay)) co_return false;
      if (c.data.empty()) continue;  // an empty chunk would end the reply
      if (!co_await send_chunk(stream, c.data)) co_return false;
    }
    if (rep.cut_after_chunks) co_return false;
    if (!rep.endless.empty()) {
      for (;;) {
        if (!co_await send_chunk(stream, rep.endless)) co_return false;
      }
    }
    if (rep.generate) {
      for (Bytes piece = rep.generate(); !piece.empty(); piece = rep.generate()) {
        if (!co_await send_chunk(stream, piece)) co_return false;
      }
    }
    if (rep.hold_open) co_return co_await hold(s);
    if (!co_await send(stream, asio::buffer(kLastChunk))) co_return false;
    co_return keep_alive && !rep.close_after;
  }

  // Reads the body and drops it, a piece at a time; false when the client went.
  template <class Stream>
  asio::awaitable<bool> discard_body(Stream& stream, beast::flat_buffer& buf,
                                     http::request_parser<http::buffer_body>& parser, Request& r) {
    std::vector<char> scratch(256 * 1024);
    // Beast reads at most what the buffer has room for (up to 64 KiB): left at
    // the size the head needed, it took a large body a few KiB per read.
    buf.reserve(scratch.size());
    while (!parser.is_done()) {
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      auto [ec, n] = co_await http::async_read_some(stream, buf, parser, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec || stopping) co_return false;
      r.body_size += scratch.size() - parser.get().body().size;
    }
    co_return true;
  }

  // A reply that never comes: waits for the service to stop.
  asio::awaitable<void> stall(Session& s) {
    s.timer.expires_at(asio::steady_timer::time_point::max());
    co_await s.timer.async_wait(kTuple);
  }

  template <class Stream>
  asio::awaitable<void> serve_on(Stream& stream, Session& s) {
    beast::flat_buffer buf;
    for (;;) {
      // The head first: the route it goes to decides how the body is taken.
      http::request_parser<http::empty_body> head;
      head.body_limit(boost::none);
      head.header_limit(1024 * 1024);
      auto [hec, hn] = co_await http::async_read_header(stream, buf, head, kTuple);
      if (hec || stopping) co_return;
      Request r;
      {
        auto& msg = head.get();
        r.method = std::string(msg.method_string());
        r.target = std::string(msg.target());
        auto q = r.target.find('?');
        r.path = r.target.substr(0, q);
        if (q != std::string::npos) r.query = r.target.substr(q + 1);
        for (const auto& f : msg) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      }
      auto [handler, rule] = find_route(r);
      bool refused = handler && (rule == BodyRule::kRefuse || rule == BodyRule::kStall);
      // A client that waits to be asked for its body (curl's uploads wait a
      // second) is asked at once where the body is read, as by a real server.
      if (auto expect = find_header(r.headers, "Expect"); !refused && expect && iequals(*expect, "100-continue")) {
        if (!co_await send(stream, asio::buffer(kContinue))) co_return;
      }
      if (handler && rule != BodyRule::kRead) {
        if (refused) {
          record(r);
          if (rule == BodyRule::kStall) co_return co_await stall(s);
          co_await reply(stream, s, r, handler(r), false);
          co_return;
        }
        http::request_parser<http::buffer_body> parser(std::move(head));
        parser.body_limit(boost::none);
        if (!co_await discard_body(stream, buf, parser, r)) co_return;
        bool keep_alive = parser.get().keep_alive();
        record(r);
        if (!co_await reply(stream, s, r, handler(r), keep_alive)) co_return;
        continue;
      }

      http::request_parser<http::string_body> parser(std::move(head));
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
      if (ec || stopping) co_return;
      auto& msg = parser.get();
      r.body = std::move(msg.body());
      r.body_size = r.body.size();
      bool keep_alive = msg.keep_alive();
      record(r);
      if (websocket::is_upgrade(msg)) {
        if (auto script = websocket_script(r)) {
          co_await websocket_session(stream, s, parser.release(), std::move(r), std::move(script));
          co_return;
        }
      }
      Reply rep = dispatch(r);
      if (!co_await reply(stream, s, r, std::move(rep), keep_alive)) co_return;
    }
  }

  asio::awaitable<void> session(std::shared_ptr<Session> s) {
    if (tls_ctx) {
      s->tls.emplace(std::move(s->sock), *tls_ctx);
      auto [ec] = co_await s->tls->async_handshake(ssl::stream_base::server, kTuple);
      if (!ec) co_await serve_on(*s->tls, *s);
    } else {
      co_await serve_on(s->sock, *s);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec || stopping) co_return;
      // As real servers do. It matters for a reply written just before closing
      // on unread data: the kernel then resets the connection and drops what it
      // has not sent yet, which Nagle's algorithm might still be holding.
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto s = std::make_shared<Session>(std::move(sock));
      sessions.insert(s);
      count_open(+1);
      asio::co_spawn(io, session(s), [this, s](std::exception_ptr) {
        s->stop();
        sessions.erase(s);
        count_open(-1);
      });
    }
  }
};

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& d = *impl_;
  if (d.options.tls) {
    d.tls_ctx.emplace(ssl::context::tls_server);
    error_code ec;
    d.tls_ctx->use_certificate_chain(asio::buffer(d.options.tls->cert_pem), ec);
    if (!ec) d.tls_ctx->use_private_key(asio::buffer(d.options.tls->key_pem), ssl::context::pem, ec);
    if (ec) die("loading the TLS identity: " + ec.message());
  }
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  d.acceptor.open(ep.protocol(), ec);
  if (!ec) d.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) d.acceptor.bind(ep, ec);
  if (!ec) d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) die("listening on 127.0.0.1: " + ec.message());
  d.port = d.acceptor.local_endpoint().port();
  asio::co_spawn(d.io, d.accept_loop(), asio::detached);
  d.thread = std::thread([&d] { d.io.run(); });
}

FakeService::~FakeService() {
  auto& d = *impl_;
  // Scripts first, while the I/O thread still serves their calls: cutting every
  // connection ends their receives, and their sends fail at once.
  asio::post(d.io, [&d] {
    for (const auto& s : d.sessions) s->stop();
  });
  for (;;) {
    std::vector<std::thread> scripts;
    {
      std::lock_guard lock(d.mu);
      scripts.swap(d.scripts);
    }
    if (scripts.empty()) break;
    for (auto& t : scripts) t.join();
  }
  asio::post(d.io, [&d] {
    d.stopping = true;
    error_code ignored;
    d.acceptor.close(ignored);
    for (const auto& s : d.sessions) s->stop();
  });
  d.thread.join();
}

int FakeService::port() const { return impl_->port; }

std::string FakeService::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeService::route(std::string method, std::string path_pattern, Handler handler) {
  route(std::move(method), std::move(path_pattern), std::move(handler), BodyRule::kRead);
}

void FakeService::route(std::string method, std::string path_pattern, Reply reply) {
  route(std::move(method), std::move(path_pattern), std::move(reply), BodyRule::kRead);
}

void FakeService::route(std::string method, std::string path_pattern, Handler handler, BodyRule rule) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(path_pattern), std::move(handler), rule});
}

void FakeService::route(std::string method, std::string path_pattern, Reply reply, BodyRule rule) {
  route(std::move(method), std::move(path_pattern), [reply = std::move(reply)](const Request&) { return reply; },
        rule);
}

void FakeService::route_websocket(std::string path_pattern, WebSocketScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_routes.push_back({std::move(path_pattern), std::move(script)});
}

std::vector<Request> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::size_t FakeService::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return std::count_if(impl_->log.begin(), impl_->log.end(),
                       [&](const Request& r) { return r.method == method && r.path == path; });
}

int FakeService::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

int FakeService::accepted_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

bool FakeService::wait_open_connections(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->open == count; });
}

bool FakeService::wait_for(std::string_view method, std::string_view path, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return std::any_of(impl_->log.begin(), impl_->log.end(),
                       [&](const Request& r) { return r.method == method && r.path == path; });
  });
}

}  // namespace vorn::fake
