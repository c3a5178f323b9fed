// The WebSocket client on the HTTP client's I/O thread.
//
// The Beast stream sits on a reference to the dialled connection's socket or TLS
// stream, so aborting the connection (closing its socket) ends whatever the
// stream is doing, exactly as for HTTP steps. Unlike an HTTP connection, a
// WebSocket has a read and a write in flight at once, so each operation keeps
// its own result and ending either's context aborts the whole connection.
#include "platform/net/websocket.hpp"
#include "platform/net/asio_ssl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>

#include "platform/net/dial.hpp"
#include "platform/net/splice.hpp"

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
  std::vector<char> some;  // what read_some last read, copied out by the caller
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
        AnswerIfAbandoned<T> answer{result, [ws] { ws->abort(); }, "internal failure in the WebSocket client"};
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
  // Only a reply that was read whole comes back with its status: when the head
  // could not be read, Beast leaves a 500 of its own in `res`, which no server
  // sent. Declining is the one failure that a status other than 101 causes.
  if (ec == websocket::error::upgrade_declined) {
    int status = res.result_int();
    std::string body = res.body().substr(0, kHandshakeBodyLimit);
    co_return fail(Error::with(HandshakeFailure{status, std::move(body)},
                               "websocket: bad handshake (HTTP " + std::to_string(status) + ")"));
  }
  // Worded as the HTTP client words a reply head it could not read.
  co_return fail("websocket: handshake: " + (ec == http::error::end_of_stream ? std::string("EOF") : text_of(ec)));
}

bool closed_early(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

template <class Stream>
Error read_failure(Stream& s, const error_code& ec) {
  if (ec == websocket::error::closed) {
    const auto& why = s.reason();
    int code = why.code == websocket::close_code::none ? 1005 : static_cast<int>(why.code);
    std::string reason(why.reason.data(), why.reason.size());
    return Error::with(CloseFrame{code, reason},
                       "websocket: close " + std::to_string(code) + (reason.empty() ? "" : ": " + reason));
  }
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return Error("websocket: read limit exceeded");
  }
  return Error("websocket: read: " + (closed_early(ec) ? std::string("unexpected EOF") : text_of(ec)));
}

template <class Stream>
asio::awaitable<Result<WebSocket::Message>> read_on(Stream& s, beast::flat_buffer& buf, std::size_t max) {
  buf.clear();
  s.read_message_max(max);
  auto [ec, n] = co_await s.async_read(buf, kTuple);
  if (ec) co_return fail(read_failure(s, ec));
  WebSocket::Message m;
  m.binary = s.got_binary();
  m.data = beast::buffers_to_string(buf.data());
  buf.clear();
  co_return m;
}

// A part of a message, without a limit on the whole: 0 tells Beast "no limit".
template <class Stream>
asio::awaitable<Result<WebSocket::Piece>> read_some_on(Stream& s, asio::mutable_buffer buf) {
  s.read_message_max(0);
  auto [ec, n] = co_await s.async_read_some(buf, kTuple);
  if (ec) co_return fail(read_failure(s, ec));
  co_return WebSocket::Piece{n, s.got_binary(), s.is_message_done()};
}

template <class Stream>
asio::awaitable<Result<void>> write_on(Stream& s, asio::const_buffer data) {
  auto [ec, n] = co_await s.async_write(data, kTuple);
  if (ec == websocket::error::closed) co_return fail(Error::with(WriteAfterClose{}, "websocket: close sent"));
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
    auto buf = asio::buffer(ws->wbuf);
    return ws->secure ? write_on(*ws->secure, buf) : write_on(*ws->plain, buf);
  });
  if (!r && write_ctx.done() && !ctx.done()) return fail("websocket: write: i/o timeout");
  return r;
}

Status WebSocket::write_binary(const Context& ctx, std::string_view data) {
  return run_op<void>(ctx, impl_->ws, [ws = impl_->ws, data = std::string(data)]() mutable {
    ws->wbuf = std::move(data);
    auto buf = asio::buffer(ws->wbuf);
    return ws->secure ? write_on(*ws->secure, buf) : write_on(*ws->plain, buf);
  });
}

Result<WebSocket::Piece> WebSocket::read_some(const Context& ctx, std::span<char> buf) {
  // Read into the connection's own buffer: a step abandoned by the context must
  // never write into the caller's memory.
  auto r = run_op<Piece>(ctx, impl_->ws, [ws = impl_->ws, size = buf.size()] {
    ws->some.resize(size);
    auto into = asio::buffer(ws->some.data(), size);
    return ws->secure ? read_some_on(*ws->secure, into) : read_some_on(*ws->plain, into);
  });
  if (!r) return r;
  std::copy_n(impl_->ws->some.data(), r->size, buf.data());
  return r;
}

void WebSocket::abort() {
  if (!impl_ || !impl_->ws) return;
  impl_->ws->aborted = true;
  asio::post(IoThread::context(), [ws = impl_->ws] { ws->abort(); });
}

// ---- Splice ----

namespace {
constexpr std::size_t kSpliceRead = 32768;
// Beast masks a client's message into this buffer, one frame per fill: one
// frame for each local read.
constexpr std::size_t kSpliceWriteBuffer = kSpliceRead;
}  // namespace

struct Splice::State {
  std::shared_ptr<WsConn> ws;

  // I/O thread only.
  std::optional<tcp::socket> local;  // on a copy of the caller's descriptor
  Hooks hooks;
  bool finished = false;
  std::array<char, kSpliceRead> up{};
  std::array<char, kSpliceRead> down{};

  std::mutex mu;
  std::condition_variable cv;
  std::optional<SpliceEnd> end;
  bool stopped = false;  // the caller's stop() has been served

  // I/O thread: the first end of either direction, or the caller's stop.
  void finish(std::optional<SpliceEnd> how) {
    if (finished) return;
    finished = true;
    ws->abort();
    error_code ignored;
    local->close(ignored);
    auto ended = std::move(hooks.ended);
    hooks = {};
    if (how) {
      {
        std::lock_guard lock(mu);
        end = *how;
      }
      cv.notify_all();
      if (ended) ended(*how);
    }
  }
};

namespace {

// Ends the splice should a pump's frame go without having ended it: a handler
// under it threw on the I/O thread (see AnswerIfAbandoned).
struct FinishIfAbandoned {
  std::shared_ptr<Splice::State> st;
  ~FinishIfAbandoned() {
    if (!st->finished) st->finish(SpliceEnd{true, Error("internal failure in the WebSocket client")});
  }
};

template <class Stream>
asio::awaitable<void> splice_up(std::shared_ptr<Splice::State> st, Stream& ws) {
  FinishIfAbandoned guard{st};
  for (;;) {
    auto [ec, n] = co_await st->local->async_read_some(asio::buffer(st->up), kTuple);
    if (st->finished) co_return;
    if (ec) {
      st->finish(SpliceEnd{false, Error(ec == asio::error::eof ? std::string("EOF") : "read tcp: " + text_of(ec))});
      co_return;
    }
    if (st->hooks.sent) st->hooks.sent(n);
    auto w = co_await write_on(ws, asio::buffer(st->up.data(), n));
    if (st->finished) co_return;
    if (!w) {
      st->finish(SpliceEnd{true, w.error()});
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<void> splice_down(std::shared_ptr<Splice::State> st, Stream& ws) {
  FinishIfAbandoned guard{st};
  for (;;) {
    auto r = co_await read_some_on(ws, asio::buffer(st->down));
    if (st->finished) co_return;
    if (!r) {
      st->finish(SpliceEnd{true, r.error()});
      co_return;
    }
    if (r->size == 0) continue;
    if (st->hooks.received) st->hooks.received(r->size);
    auto [ec, n] = co_await asio::async_write(*st->local, asio::buffer(st->down.data(), r->size), kTuple);
    if (st->finished) co_return;
    if (ec) {
      st->finish(SpliceEnd{false, Error("write tcp: " + text_of(ec))});
      co_return;
    }
  }
}

template <class Stream>
void start_pumps(const std::shared_ptr<Splice::State>& st, Stream& ws) {
  auto& io = IoThread::context();
  ws.write_buffer_bytes(kSpliceWriteBuffer);
  auto failed = [st](std::exception_ptr e) {
    if (e) st->finish(SpliceEnd{true, Error("internal failure in the WebSocket client")});
  };
  asio::co_spawn(io, splice_up(st, ws), failed);
  asio::co_spawn(io, splice_down(st, ws), failed);
}

}  // namespace

Result<std::unique_ptr<Splice>> Splice::start(TcpConnection& local, WebSocket& remote, Hooks hooks) {
  auto st = std::make_shared<State>();
  st->ws = remote.impl().ws;
  if (st->ws->aborted) return fail("use of closed network connection");
  int copy = ::fcntl(local.fd(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail("splice: " + text_of(error_code(errno, boost::system::system_category())));
  st->hooks = std::move(hooks);
  auto& io = IoThread::context();
  asio::post(io, [st, copy, &io] {
    st->local.emplace(io);
    error_code ec;
    st->local->assign(tcp::v4(), copy, ec);
    if (ec) {
      ::close(copy);
      st->local.emplace(io);
      st->finish(SpliceEnd{false, Error("splice: " + text_of(ec))});
      return;
    }
    if (st->ws->aborted) {
      st->finish(SpliceEnd{true, Error("use of closed network connection")});
      return;
    }
    if (st->ws->secure) {
      start_pumps(st, *st->ws->secure);
    } else {
      start_pumps(st, *st->ws->plain);
    }
  });
  return std::unique_ptr<Splice>(new Splice(std::move(st)));
}

Splice::Splice(std::shared_ptr<State> state) : state_(std::move(state)) {}

Splice::~Splice() { stop(); }

std::optional<SpliceEnd> Splice::wait(const Context& ctx) {
  State& s = *state_;
  auto sub = ctx.on_done([&s] {
    { std::lock_guard lock(s.mu); }
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.end.has_value() || ctx.done(); });
  return s.end;
}

void Splice::stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
  }
  asio::post(IoThread::context(), [st = state_] {
    st->finish(std::nullopt);
    {
      std::lock_guard lock(st->mu);
      st->stopped = true;
    }
    st->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->stopped; });
}

}  // namespace vorn::net
