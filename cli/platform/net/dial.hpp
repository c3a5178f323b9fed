// Internal to cli/platform/net: the I/O thread, connections and the dialler
// shared by the HTTP client and the WebSocket client. Not for use elsewhere;
// it is the only header of the layer that shows Boost.
//
// A step is one coroutine run on the I/O thread while the caller's thread waits
// for its result; the context's on_done aborts the step in flight by closing the
// connection's socket and cancelling its name lookup.
#pragma once

#include <signal.h>
#include <unistd.h>

#include "platform/net/asio_ssl.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"

namespace vorn::net::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The library's message with a lower-case first letter, as the rest of the
// system words its errors.
std::string text_of(const error_code& ec);

// The one I/O thread, started on first use and never stopped: connections held
// by long-lived objects may be closed at any time until the process exits.
class IoThread {
 public:
  static asio::io_context& context() {
    static IoThread* instance = new IoThread;
    return instance->io_;
  }

 private:
  IoThread() : guard_(asio::make_work_guard(io_)) {
    // Signals go to the program's own threads, never to this one.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // Our handlers do not throw, and what a library may throw is caught
          // where it is called; should anything still get here, the thread
          // keeps serving, and the step it came from answers its caller as
          // its frame goes (AnswerIfAbandoned).
        }
      }
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

// The reply's body goes into the caller's buffer, as Beast's buffer_body does,
// and bytes read straight into that buffer are taken where they lie: the reader
// moves nothing it finds at its own destination. The chunk sizes come from the
// parser's chunk-header callback, so the client knows how many of the next
// bytes are body bytes.
struct LentBody {
  struct value_type {
    char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t chunk_left = 0;  // body bytes before the next chunk's header
    std::uint64_t last_chunk = 0;  // the size of the chunk begun last
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    explicit reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      if (body_.data == nullptr) {
        ec = http::error::need_buffer;
        return 0;
      }
      std::size_t total = 0, offered = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        offered += b.size();
        std::size_t n = std::min(b.size(), body_.size);
        // memmove, not memcpy: bytes read into the caller's buffer lie at or
        // after the destination, never before it.
        if (n > 0 && b.data() != body_.data) std::memmove(body_.data, b.data(), n);
        body_.data += n;
        body_.size -= n;
        total += n;
        if (n < b.size()) break;
      }
      body_.chunk_left -= std::min<std::uint64_t>(body_.chunk_left, total);
      if (total == offered) {
        ec = {};
      } else {
        ec = http::error::need_buffer;
      }
      return total;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Keeps the body's count of chunk bytes; the parser holds it by reference.
struct ChunkStart {
  LentBody::value_type* body = nullptr;
  void operator()(std::uint64_t size, beast::string_view, error_code& ec) const {
    ec = {};
    body->chunk_left = size;
    body->last_chunk = size;
  }
};

struct Conn {
  explicit Conn(asio::io_context& io) : sock(io) {}

  // Made only for a host name: Asio runs its lookups on a thread of their own,
  // started by the first one, which a numeric address does not need.
  std::optional<tcp::resolver> resolver;
  tcp::socket sock;                               // until TLS takes it over
  std::optional<ssl::stream<tcp::socket>> tls;
  std::shared_ptr<ssl::context> tls_ctx;          // outlives the stream
  beast::flat_buffer buffer;
  ChunkStart chunk_start;                         // outlives the parser, which refers to it
  std::optional<http::response_parser<LentBody>> parser;

  // Only the caller that holds the connection uses these.
  std::string key;
  bool reused = false;
  std::atomic<std::uint64_t> next_step{0};

  // Only the I/O thread uses these.
  std::uint64_t running = 0;
  bool dead = false;

  // A plain socket outside the I/O thread's event loop while the caller's
  // thread uses it (connects it, or reads a body from it), or -1: left in,
  // every arrival of bytes would wake the I/O thread for nothing. Taken out at
  // the end of a head step, or made so by a connect on the caller's thread;
  // given back on the I/O thread before any step uses the connection again.
  // It passes between the threads only with a step or through the pool, both
  // of which order the hand-over.
  int held_fd = -1;
  tcp held_protocol = tcp::v4();

  ~Conn() {
    if (held_fd >= 0) ::close(held_fd);
  }

  void hold_for_caller() {
    if (tls || held_fd >= 0 || !sock.is_open()) return;
    error_code ec;
    tcp::endpoint local = sock.local_endpoint(ec);
    if (ec) return;  // left where it is: the caller reads it all the same
    held_protocol = local.protocol();
    int fd = sock.release(ec);
    if (!ec) held_fd = fd;
  }

  void give_back() {
    if (held_fd < 0) return;
    error_code ec;
    sock.assign(held_protocol, held_fd, ec);
    if (ec) {
      ::close(held_fd);
      dead = true;
    }
    held_fd = -1;
  }

  // The descriptor a read on the caller's thread uses.
  int plain_fd() { return held_fd >= 0 ? held_fd : sock.native_handle(); }

  tcp::socket& lowest() { return tls ? tls->next_layer() : sock; }

  void abort() {
    dead = true;
    if (resolver) resolver->cancel();
    if (held_fd >= 0) {
      ::close(held_fd);
      held_fd = -1;
    }
    error_code ignored;
    lowest().close(ignored);
  }
};

// The one answer of a step: the first set() wins (the step's own result, or the
// context's error when the context ended first); false for a later one.
template <class T>
class StepResult {
 public:
  bool set(Result<T> r) {
    {
      std::lock_guard lock(mu_);
      if (result_) return false;
      result_.emplace(std::move(r));
    }
    cv_.notify_all();
    return true;
  }
  bool has() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  Result<T> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<T>> result_;
};

// Answers a step's caller when the step's coroutine frame goes without having
// answered. That happens when a handler below it throws on the I/O thread: the
// thread's loop catches it and goes on, and Asio destroys the suspended frame
// instead of resuming it, so without this the caller would wait for ever.
template <class T>
struct AnswerIfAbandoned {
  std::shared_ptr<StepResult<T>> result;
  std::function<void()> abort;  // runs on the I/O thread, where the frame goes
  const char* text;
  ~AnswerIfAbandoned() {
    if (!result->has()) {
      abort();
      result->set(fail(text));
    }
  }
};

// Runs one step on the I/O thread and waits for it, or for the context.
// `step` is a plain callable returning the step's awaitable.
template <class T, class Step>
Result<T> run_step(const Context& ctx, const std::shared_ptr<Conn>& conn, Step step) {
  if (ctx.done()) return fail(*ctx.err());
  auto& io = IoThread::context();
  auto result = std::make_shared<StepResult<T>>();
  std::uint64_t id = ++conn->next_step;

  asio::co_spawn(
      io,
      [conn, result, id, step = std::move(step)]() -> asio::awaitable<void> {
        AnswerIfAbandoned<T> answer{result, [conn] { conn->abort(); }, "internal failure in the HTTP client"};
        conn->running = id;
        conn->give_back();
        if (conn->dead) {
          result->set(fail("use of closed network connection"));
        } else {
          result->set(co_await step());
        }
        if (conn->running == id) conn->running = 0;
      },
      [conn, result](std::exception_ptr e) {
        if (!e) return;
        conn->dead = true;
        conn->running = 0;
        result->set(fail("internal failure in the HTTP client"));
      });

  // Posted after the step, so on the single I/O thread the abort always finds
  // the step started; a step that has finished is left alone.
  auto sub = ctx.on_done([conn, result, id, &io] {
    asio::post(io, [conn, result, id] {
      if (conn->running != id) return;
      conn->abort();
      result->set(fail("aborted"));
    });
  });
  Result<T> r = result->wait();
  sub.reset();
  if (!r && ctx.done()) return fail(*ctx.err());
  return r;
}

struct Target {
  bool https = false;
  std::string scheme;
  std::string host;         // for dialling: no brackets, decoded
  bool host_is_ip = false;
  int port = 0;
  std::string authority;    // host[:port] as the URL writes it, for Host
  std::string target;       // path and query exactly as written
  bool tunnel = false;      // through a proxy, CONNECT even for plain http (an upgraded connection)
};

struct Proxy {
  std::string host;
  int port = 0;
  std::string authorization;  // "Basic ..." or empty
  std::string url;            // for the pool key
};

// Closes a connection on the I/O thread, where all its socket work happens.
void discard(std::shared_ptr<Conn> conn);

// "host:port", with brackets around an IPv6 host.
std::string dial_authority(const std::string& host, int port);

// An absolute http:// or https:// URL split for dialling and the request line.
Result<Target> parse_target(std::string_view url);

// An http:// proxy URL, with Proxy-Authorization from its user part.
Result<Proxy> parse_proxy(const std::string& url);

// TCP connect (to the proxy when there is one), the CONNECT tunnel for https
// (or a `tunnel` target) through a proxy, and the verified TLS handshake with
// SNI for https.
asio::awaitable<Result<void>> dial_step(std::shared_ptr<Conn> c, Target t, std::optional<Proxy> proxy);

// The real process environment.
Env process_environment();

// A TLS client context trusting the system store, or only `ca_file` when set.
Result<std::shared_ptr<ssl::context>> make_tls_context(const std::string& ca_file);

}  // namespace vorn::net::detail
