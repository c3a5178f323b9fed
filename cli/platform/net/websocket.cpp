// The WebSocket client on the HTTP client's I/O thread.
//
// The Beast stream sits on a reference to the dialled connection's socket or TLS
// stream, so aborting the connection (closing its socket) ends whatever the
// stream is doing, exactly as for HTTP steps. Unlike an HTTP connection, a
// WebSocket has a read and a write in flight at once, so each operation keeps
// its own result and ending either's context aborts the whole connection.
#include "platform/net/websocket.hpp"

#include <algorithm>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>

#include "platform/net/dial.hpp"

namespace vorn::net {

namespace {

using namespace detail;
namespace websocket = boost::beast::websocket;

using PlainStream = websocket::stream<tcp::socket&>;
using SecureStream = websocket::stream<ssl::stream<tcp::socket>&>;

struct WsConn {
  std::shared_ptr<Conn> conn;  // owns the socket or TLS stream; declared first, destroyed last
  std::optional<PlainStream> plain;
  std::optional<SecureStream> secure;
  beast::flat_buffer rbuf;
  std::string wbuf;
  std::atomic<bool> aborted{false};

  // I/O thread only.
  void abort() {
    aborted = true;
    conn->abort();
  }
};

// Runs one read or write on the I/O thread and waits for it or for the context;
// the context ending aborts the connection and answers the caller at once.
template <class T, class Step>
Result<T> run_op(const Context& ctx, const std::shared_ptr<WsConn>& ws, Step step) {
  if (ctx.done()) return fail(*ctx.err());
  if (ws->aborted) return fail("use of closed network connection");
  auto& io = IoThread::context();
  auto result = std::make_shared<StepResult<T>>();
  asio::co_spawn(
      io,
      [ws, result, step = std::move(step)]() mutable -> asio::awaitable<void> {
        if (ws->aborted) {
          result->set(fail("use of closed network connection"));
        } else {
          result->set(co_await step());
        }
      },
      [ws, result](std::exception_ptr e) {
        if (!e) return;
        ws->abort();
        result->set(fail("internal failure in the WebSocket client"));
      });
  auto sub = ctx.on_done([ws, result, &io] {
    asio::post(io, [ws, result] {
      if (result->has()) return;
      ws->abort();
      result->set(fail("aborted"));
    });
  });
  Result<T> r = result->wait();
  sub.reset();
  if (!r && ctx.done()) return fail(*ctx.err());
  return r;
}

template <class Stream>
asio::awaitable<error_code> handshake_on(Stream& s, websocket::response_type& res, const Target& t) {
  s.binary(true);
  auto [ec] = co_await s.async_handshake(res, t.authority, t.target, kTuple);
  co_return ec;
}

asio::awaitable<Result<void>> dial_ws_step(std::shared_ptr<WsConn> ws, Target t, std::optional<Proxy> proxy) {
  auto d = co_await dial_step(ws->conn, t, proxy);
  if (!d) co_return d;
  websocket::response_type res;
  error_code ec;
  if (ws->conn->tls) {
    ws->secure.emplace(*ws->conn->tls);
    ec = co_await handshake_on(*ws->secure, res, t);
  } else {
    ws->plain.emplace(ws->conn->sock);
    ec = co_await handshake_on(*ws->plain, res, t);
  }
  if (!ec) co_return ok();
  int status = res.result_int();
  if (status != 0 && status != 101) {
    co_return fail(Error::with(HandshakeFailure{status, res.body()},
                               "websocket: bad handshake (HTTP " + std::to_string(status) + ")"));
  }
  co_return fail("websocket: handshake: " + text_of(ec));
}

bool closed_early(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

template <class Stream>
asio::awaitable<Result<WebSocket::Message>> read_on(Stream& s, beast::flat_buffer& buf, std::size_t max) {
  buf.clear();
  s.read_message_max(max);
  auto [ec, n] = co_await s.async_read(buf, kTuple);
  if (ec == websocket::error::closed) {
    const auto& why = s.reason();
    int code = why.code == websocket::close_code::none ? 1005 : static_cast<int>(why.code);
    std::string reason(why.reason.data(), why.reason.size());
    co_return fail(Error::with(CloseFrame{code, reason},
                               "websocket: close " + std::to_string(code) + (reason.empty() ? "" : ": " + reason)));
  }
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    co_return fail("websocket: read limit exceeded");
  }
  if (ec) co_return fail("websocket: read: " + (closed_early(ec) ? std::string("unexpected EOF") : text_of(ec)));
  WebSocket::Message m;
  m.binary = s.got_binary();
  m.data = beast::buffers_to_string(buf.data());
  buf.clear();
  co_return m;
}

template <class Stream>
asio::awaitable<Result<void>> write_on(Stream& s, const std::string& data) {
  auto [ec, n] = co_await s.async_write(asio::buffer(data), kTuple);
  if (ec) co_return fail("websocket: write: " + text_of(ec));
  co_return ok();
}

// The system store is loaded once, on the first wss dial, as the shared HTTP
// client does; a terminal may redial many times. A test CA file is read afresh.
Result<std::shared_ptr<ssl::context>> tls_context_for(const std::string& ca_file) {
  if (!ca_file.empty()) return make_tls_context(ca_file);
  static std::mutex mu;
  static auto* system = new std::shared_ptr<ssl::context>;
  std::lock_guard lock(mu);
  if (*system) return *system;
  auto ctx = make_tls_context("");
  if (!ctx) return fail(ctx.error());
  *system = *ctx;
  return *ctx;
}

// ws -> http and wss -> https, for parsing and for choosing the proxy.
Result<std::string> as_http_url(const std::string& url) {
  auto colon = url.find("://");
  std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "ws") return "http" + url.substr(colon);
  if (scheme == "wss") return "https" + url.substr(colon);
  return fail("websocket: bad scheme \"" + scheme + "\"");
}

}  // namespace

struct WebSocket::Impl {
  std::shared_ptr<WsConn> ws;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { abort(); }

Result<std::unique_ptr<WebSocket>> WebSocket::dial(const Context& ctx, std::string url,
                                                   std::chrono::milliseconds timeout) {
  static const Options* env_options =
      new Options{.proxies = ProxySettings::from_environment(process_environment())};
  return dial(ctx, std::move(url), timeout, *env_options);
}

Result<std::unique_ptr<WebSocket>> WebSocket::dial(const Context& ctx, std::string url,
                                                   std::chrono::milliseconds timeout, const Options& options) {
  if (ctx.done()) return fail(*ctx.err());
  auto http_url = as_http_url(url);
  if (!http_url) return fail(http_url.error());
  auto t = parse_target(*http_url);
  if (!t) return fail(t.error());
  t->tunnel = true;

  auto proxy_url = options.proxy_loopback_for_testing ? options.proxies.proxy_for_scheme(t->scheme)
                                                      : options.proxies.proxy_for(t->scheme, t->host, t->port);
  std::optional<Proxy> proxy;
  if (proxy_url) {
    auto p = parse_proxy(*proxy_url);
    if (!p) return fail(p.error());
    proxy = std::move(*p);
  }

  auto ws = std::make_shared<WsConn>();
  ws->conn = std::make_shared<Conn>(IoThread::context());
  if (t->https) {
    auto tls = tls_context_for(options.ca_file);
    if (!tls) return fail(tls.error());
    ws->conn->tls_ctx = *tls;
  }
  Context dial_ctx = ctx.with_timeout(timeout);
  auto r = run_step<void>(dial_ctx, ws->conn, [ws, t = *t, proxy] { return dial_ws_step(ws, t, proxy); });
  if (!r) {
    asio::post(IoThread::context(), [ws] { ws->abort(); });
    if (dial_ctx.done() && !ctx.done()) return fail("websocket: dial: i/o timeout");
    return fail(r.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->ws = std::move(ws);
  return std::make_unique<WebSocket>(std::move(impl));
}

Result<WebSocket::Message> WebSocket::read(const Context& ctx, std::size_t max_size) {
  return run_op<Message>(ctx, impl_->ws, [ws = impl_->ws, max_size] {
    return ws->secure ? read_on(*ws->secure, ws->rbuf, max_size) : read_on(*ws->plain, ws->rbuf, max_size);
  });
}

Status WebSocket::write_binary(const Context& ctx, std::string_view data, std::chrono::milliseconds deadline) {
  // Copied before the deadline starts: it bounds the time on the wire only.
  std::string copy(data);
  Context write_ctx = ctx.with_timeout(deadline);
  auto r = run_op<void>(write_ctx, impl_->ws, [ws = impl_->ws, data = std::move(copy)]() mutable {
    ws->wbuf = std::move(data);
    return ws->secure ? write_on(*ws->secure, ws->wbuf) : write_on(*ws->plain, ws->wbuf);
  });
  if (!r && write_ctx.done() && !ctx.done()) return fail("websocket: write: i/o timeout");
  return r;
}

void WebSocket::abort() {
  if (!impl_ || !impl_->ws) return;
  impl_->ws->aborted = true;
  asio::post(IoThread::context(), [ws = impl_->ws] { ws->abort(); });
}

}  // namespace vorn::net
