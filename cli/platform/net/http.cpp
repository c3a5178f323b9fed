// The HTTP client on one process-wide I/O thread.
//
// Every network step (dial, write, read the reply head, read a piece of the
// body) is one coroutine run on the I/O thread while the caller's thread waits
// for its result. The context's on_done posts an abort for the step in flight:
// it closes the socket and cancels the name lookup, which ends whatever the step
// is waiting for, and hands the caller its result at once, without waiting for
// the step to notice (a name lookup in progress cannot be interrupted). A numeric
// host is connected to as it is, without a lookup. A step writes into its
// connection, and a body step also into the caller's buffer, but only between
// its waits and after checking that no abort has let the caller go, so an
// abandoned step is harmless; the aborted connection is never used again.
#include "platform/net/http.hpp"
#include "platform/io/base64.hpp"
#include "platform/io/pipe.hpp"
#include "platform/net/dial.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_category.hpp>
#include <boost/url/parse.hpp>
// Boost.URL 1.81's sources include <iostream> and use nothing of it, and its
// static std::ios_base::Init is the only one in the binary: it would build the
// standard streams and their locale at every start of every command. The
// library's include guard, set first, keeps the header out; no code of ours
// uses those streams.
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <tuple>

extern char** environ;

namespace vorn::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Named rather than anonymous: dial.hpp shares part of it with websocket.cpp.
namespace detail {

constexpr std::size_t kMaxBodyRead = 512 * 1024;
constexpr std::size_t kUploadChunk = 64 * 1024;
// A lending body (a pipe of blocks) is sent a block at a time: one step of the
// I/O thread, and one chunk, per block rather than per 64 KiB.
constexpr std::size_t kLentChunk = 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The library's message with a lower-case first letter, as the rest of the
// system words its errors.
std::string text_of(const error_code& ec) {
  std::string m = ec.message();
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      std::islower(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}


// Beast's fields refuse a name or a value of 64 KiB or more by throwing, and
// a reply is outside input: its parser is fed only here, where whatever it
// throws becomes a failed reply like any other.
class ParseFailure final : public boost::system::error_category {
 public:
  enum : int { kFieldTooLarge = 1, kInternal = 2 };
  const char* name() const noexcept override { return "vorn.http.parse"; }
  std::string message(int code) const override {
    return code == kFieldTooLarge ? "header field too large" : "internal failure in the HTTP client";
  }
};

error_code parse_failure(int code) {
  static const ParseFailure category;
  return error_code(code, category);
}

template <class Parser>
std::size_t guarded_put(Parser& parser, asio::const_buffer bytes, error_code& ec) {
  try {
    return parser.put(bytes, ec);
  } catch (const std::length_error&) {
    ec = parse_failure(ParseFailure::kFieldTooLarge);
  } catch (...) {
    ec = parse_failure(ParseFailure::kInternal);
  }
  return 0;
}

// Set on failures that happened before any byte of a reply arrived, so a
// request on a reused connection may be sent again on a fresh one.
struct NoReply {};


// Closes a connection on the I/O thread, where all its socket work happens.
void discard(std::shared_ptr<Conn> conn) {
  if (!conn) return;
  asio::post(IoThread::context(), [conn = std::move(conn)] { conn->abort(); });
}


// ---- URLs ----


std::string dial_authority(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<boost::urls::url_view> parse_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("parse \"" + std::string(url) + "\": " + u.error().message());
  return *u;
}

Result<Target> parse_target(std::string_view url) {
  auto u = parse_url(url);
  if (!u) return fail(u.error());
  Target t;
  t.scheme = std::string(u->scheme());
  std::transform(t.scheme.begin(), t.scheme.end(), t.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t.scheme != "http" && t.scheme != "https") return fail("unsupported protocol scheme \"" + t.scheme + "\"");
  t.https = t.scheme == "https";
  t.host = u->host_address();
  if (!u->has_authority() || t.host.empty()) return fail("http: no host in request URL");
  auto kind = u->host_type();
  t.host_is_ip = kind == boost::urls::host_type::ipv4 || kind == boost::urls::host_type::ipv6;
  t.port = t.https ? 443 : 80;
  t.authority = std::string(u->encoded_host());
  if (u->has_port() && !u->port().empty()) {
    if (u->port_number() == 0) return fail("invalid port \"" + std::string(u->port()) + "\" in URL");
    t.port = u->port_number();
    t.authority += ":" + std::string(u->port());
  }
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

Result<Proxy> parse_proxy(const std::string& url) {
  // Messages show the address without its password: they end up on screens and in logs.
  const std::string shown = redacted_url(url);
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("invalid proxy address: parse \"" + shown + "\": " + u.error().message());
  std::string scheme(u->scheme());
  if (!iequals(scheme, "http")) return fail("proxy: unsupported proxy scheme \"" + scheme + "\"");
  Proxy p;
  p.url = url;
  p.host = u->host_address();
  if (p.host.empty()) return fail("invalid proxy address \"" + shown + "\": no host");
  p.port = 80;
  if (u->has_port() && !u->port().empty()) {
    if (u->port_number() == 0) return fail("invalid proxy address \"" + shown + "\": bad port");
    p.port = u->port_number();
  }
  if (u->has_userinfo()) {
    std::string credentials = u->user() + ":" + u->password();
    p.authorization = "Basic " + io::base64_encode(credentials);
  }
  return p;
}

// ---- Request heads ----

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Result<std::string> request_head(const Request& req, const Target& t, const Proxy* forward_proxy) {
  if (!is_token(req.method)) return fail("net/http: invalid method \"" + req.method + "\"");
  std::string head = req.method + " ";
  head += forward_proxy ? t.scheme + "://" + t.authority + t.target : t.target;
  head += " HTTP/1.1\r\n";

  std::string host = t.authority;
  for (const auto& h : req.headers) {
    if (iequals(h.name, "Host")) host = h.value;
  }
  if (!is_field_value(host)) return fail("net/http: invalid Host header");
  head += "Host: " + host + "\r\n";
  for (const auto& h : req.headers) {
    if (iequals(h.name, "Host") || iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding")) continue;
    if (!is_token(h.name)) return fail("net/http: invalid header field name \"" + h.name + "\"");
    if (!is_field_value(h.value)) return fail("net/http: invalid header field value for \"" + h.name + "\"");
    head += h.name + ": " + h.value + "\r\n";
  }
  if (req.body_reader != nullptr) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req.body) {
    head += "Content-Length: " + std::to_string(req.body->size()) + "\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  if (forward_proxy && !forward_proxy->authorization.empty()) {
    head += "Proxy-Authorization: " + forward_proxy->authorization + "\r\n";
  }
  head += "\r\n";
  return head;
}

// ---- Steps on the I/O thread ----

bool closed_early(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

template <class Stream, class Buffers>
asio::awaitable<error_code> write_on(Stream& s, const Buffers& data) {
  auto [ec, n] = co_await asio::async_write(s, data, kTuple);
  co_return ec;
}

template <class Stream>
asio::awaitable<error_code> write_on(Stream& s, const std::string& data) {
  co_return co_await write_on(s, asio::buffer(data));
}

template <class Buffers>
asio::awaitable<Result<void>> write_request_on(Conn& c, const Buffers& data) {
  error_code ec;
  if (c.tls) {
    ec = co_await write_on(*c.tls, data);
  } else {
    ec = co_await write_on(c.sock, data);
  }
  if (!ec) co_return ok();
  std::string text = "write request: " + text_of(ec);
  if (closed_early(ec)) co_return fail(Error::with(NoReply{}, text));
  co_return fail(text);
}

// The head and the body go out as two buffers of one write: a body may be
// large, and it is shared with every attempt of the request, never copied.
asio::awaitable<Result<void>> write_step(std::shared_ptr<Conn> c, std::string head,
                                         std::shared_ptr<const std::string> body = nullptr) {
  const std::array<asio::const_buffer, 2> data = {asio::buffer(head),
                                                  body ? asio::buffer(*body) : asio::const_buffer()};
  co_return co_await write_request_on(*c, data);
}

// One chunk of a streamed body, framed around the caller's bytes rather than
// copied beside its framing: run_step lets its caller go only once the step
// has ended or the connection was aborted on the I/O thread, and after that
// nothing reads them. No bytes are the last chunk.
asio::awaitable<Result<void>> chunk_step(std::shared_ptr<Conn> c, std::span<const char> piece) {
  char size[24];
  int len = piece.empty() ? 0 : std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  static constexpr std::string_view kLast = "0\r\n\r\n";
  static constexpr std::string_view kEnd = "\r\n";
  const std::array<asio::const_buffer, 3> data =
      piece.empty() ? std::array<asio::const_buffer, 3>{asio::buffer(kLast.data(), kLast.size())}
                    : std::array<asio::const_buffer, 3>{asio::buffer(size, static_cast<std::size_t>(len)),
                                                        asio::buffer(piece.data(), piece.size()),
                                                        asio::buffer(kEnd.data(), kEnd.size())};
  co_return co_await write_request_on(*c, data);
}

asio::awaitable<Result<void>> proxy_connect(std::shared_ptr<Conn> c, Target t, Proxy p) {
  std::string authority = dial_authority(t.host, t.port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!p.authorization.empty()) req += "Proxy-Authorization: " + p.authorization + "\r\n";
  req += "\r\n";
  std::string where = "proxyconnect tcp " + dial_authority(p.host, p.port) + ": ";
  if (auto ec = co_await write_on(c->sock, req)) co_return fail(where + text_of(ec));

  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a reply to CONNECT has no body, whatever its headers say
  auto [ec, n] = co_await http::async_read(c->sock, buf, parser, kTuple);
  if (ec) co_return fail(where + (ec == http::error::end_of_stream ? std::string("EOF") : text_of(ec)));
  auto status = parser.get().result_int();
  if (status != 200) {
    co_return fail(where + "CONNECT " + authority + " refused: " + std::to_string(status) + " " +
                   std::string(parser.get().reason()));
  }
  if (buf.size() != 0) co_return fail(where + "unexpected data after the CONNECT reply");
  co_return ok();
}

asio::awaitable<Result<void>> tls_handshake(std::shared_ptr<Conn> c, Target t) {
  c->tls.emplace(std::move(c->sock), *c->tls_ctx);
  SSL* native = c->tls->native_handle();
  if (t.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, t.host.c_str());
    SSL_set1_host(native, t.host.c_str());
  }
  c->tls->set_verify_mode(ssl::verify_peer);
  auto [ec] = co_await c->tls->async_handshake(ssl::stream_base::client, kTuple);
  if (!ec) co_return ok();
  long verify = SSL_get_verify_result(native);
  if (verify != X509_V_OK) {
    co_return fail("tls: failed to verify certificate for " + t.host + ": " + X509_verify_cert_error_string(verify));
  }
  co_return fail("tls handshake with " + t.host + ": " + text_of(ec));
}

asio::awaitable<Result<void>> dial_step(std::shared_ptr<Conn> c, Target t, std::optional<Proxy> proxy) {
  std::string host = proxy ? proxy->host : t.host;
  int port = proxy ? proxy->port : t.port;
  std::string where = (proxy ? "proxyconnect tcp " : "dial tcp ") + dial_authority(host, port) + ": ";

  error_code cec;
  error_code numeric;
  auto address = asio::ip::make_address(host, numeric);
  if (!numeric) {
    std::tie(cec) = co_await c->sock.async_connect(tcp::endpoint(address, static_cast<unsigned short>(port)), kTuple);
  } else {
    c->resolver.emplace(c->sock.get_executor());
    auto [rec, endpoints] =
        co_await c->resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, kTuple);
    if (c->dead) co_return fail("aborted");
    if (rec) co_return fail((proxy ? "proxyconnect tcp: lookup " : "dial tcp: lookup ") + host + ": " + text_of(rec));
    std::tie(cec, std::ignore) = co_await asio::async_connect(c->sock, endpoints, kTuple);
  }
  if (c->dead) co_return fail("aborted");
  if (cec) co_return fail(where + text_of(cec));
  error_code ignored;
  c->sock.set_option(tcp::no_delay(true), ignored);

  if (proxy && (t.https || t.tunnel)) {
    auto r = co_await proxy_connect(c, t, *proxy);
    if (!r) co_return r;
  }
  if (t.https) co_return co_await tls_handshake(c, t);
  co_return ok();
}

struct Head {
  int status = 0;
  std::vector<Header> headers;
  bool done = false;      // the reply has no body left to read
  bool reusable = false;  // the connection may serve another request once done
  bool cut_short = false;  // the request was not sent whole: never reused
};

// Whether the connection holds bytes that the parser has not seen: plaintext
// TLS has decrypted, or anything in the socket's receive queue.
// Bytes the TLS layer has taken from the socket but not yet decrypted (a later
// record read along with the current one): neither SSL_pending nor the socket
// queue shows them.
std::size_t tls_undecrypted(Conn& c) {
  if (!c.tls) return 0;
  BIO* rbio = SSL_get_rbio(c.tls->native_handle());
  return rbio == nullptr ? 0 : BIO_ctrl_pending(rbio);
}

bool bytes_waiting(Conn& c) {
  if (c.tls && SSL_pending(c.tls->native_handle()) > 0) return true;
  if (tls_undecrypted(c) > 0) return true;
  if (c.held_fd >= 0) {
    int n = 0;
    return ::ioctl(c.held_fd, FIONREAD, &n) == 0 && n > 0;
  }
  error_code ec;
  std::size_t n = c.lowest().available(ec);
  return !ec && n > 0;
}

// The longest TLS record on the wire: its header, 16 KiB of plaintext and the
// most a cipher adds.
constexpr std::size_t kTlsRecordMax = 5 + 16384 + 2048;

// Whether a read of a TLS connection now ends without waiting for the peer. It
// ends only with a whole record, so the plaintext is decrypted already or enough
// has arrived to finish whatever record the stream is in the middle of. (A
// record with nothing for the reader, a late session ticket or a key update,
// leads a read on to the next one; peers seldom send those amid a reply.)
bool readable_now(Conn& c) {
  if (SSL_pending(c.tls->native_handle()) > 0) return true;
  error_code ec;
  std::size_t n = c.lowest().available(ec);
  if (ec) return false;
  return n + tls_undecrypted(c) >= kTlsRecordMax;
}

// Done, kept alive, and nothing after the reply: bytes beyond its end, read or
// still in the socket, belong to no request of ours, and the next one must not
// take them for its reply.
bool reusable_now(Conn& c) {
  // The parser's own keep_alive: a body that ran to the end of the connection
  // leaves nothing to reuse, whatever the message's headers say.
  return c.parser->is_done() && c.parser->keep_alive() && c.buffer.size() == 0 && !bytes_waiting(c);
}

// What Beast's async_read_header does, with the parser fed here: inside Beast's
// own read, an exception from the parser would escape into the I/O thread's
// loop and leave the step unanswered.
template <class Stream>
asio::awaitable<error_code> read_header_on(Stream& s, Conn& c) {
  auto& parser = *c.parser;
  while (!parser.is_header_done()) {
    error_code ec = http::error::need_more;
    if (c.buffer.size() > 0) {
      std::size_t used = guarded_put(parser, c.buffer.data(), ec);
      c.buffer.consume(used);
      if (!ec && used == 0 && !parser.is_header_done()) ec = http::error::need_more;
    }
    if (!ec) continue;
    if (ec != http::error::need_more) co_return ec;
    auto [rec, n] = co_await s.async_read_some(c.buffer.prepare(beast::read_size(c.buffer, 64 * 1024)), kTuple);
    c.buffer.commit(n);
    if (rec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      error_code end;
      parser.put_eof(end);
      co_return end ? end : http::error::partial_message;
    }
    if (rec) co_return rec;
  }
  co_return error_code{};
}

asio::awaitable<Result<Head>> head_step(std::shared_ptr<Conn> c, bool head_request) {
  for (;;) {
    c->parser.emplace();
    c->parser->body_limit(boost::none);  // streams are unbounded; memory is bounded by the caller's buffer
    c->chunk_start.body = &c->parser->get().body();
    c->parser->on_chunk_header(c->chunk_start);
    c->parser->header_limit(kHeaderLimit);
    if (head_request) c->parser->skip(true);
    error_code ec;
    if (c->tls) {
      ec = co_await read_header_on(*c->tls, *c);
    } else {
      ec = co_await read_header_on(c->sock, *c);
    }
    if (ec) {
      bool nothing = !c->parser->got_some() && closed_early(ec);
      std::string text = "read response: " + (nothing ? std::string("EOF") : text_of(ec));
      if (nothing) co_return fail(Error::with(NoReply{}, text));
      co_return fail(text);
    }
    auto& msg = c->parser->get();
    int status = msg.result_int();
    if (status >= 100 && status < 200 && status != 101) continue;  // interim replies
    Head h;
    h.status = status;
    for (const auto& f : msg) h.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    h.done = c->parser->is_done();
    h.reusable = h.done && reusable_now(*c);
    if (!h.done) {
      // Left at its default the buffer grows from 512 bytes, and a fast stream
      // arrives a few hundred bytes per socket read.
      if (c->buffer.capacity() < kMaxBodyRead) c->buffer.reserve(kMaxBodyRead);
      c->hold_for_caller();
    }
    co_return h;
  }
}

// Whether bytes of a reply are waiting, read or not: a service that answered
// before taking the whole body has its reply here once the body's writes fail.
asio::awaitable<Result<bool>> reply_arrived_step(std::shared_ptr<Conn> c) {
  if (c->buffer.size() > 0) co_return true;
  error_code ec;
  std::size_t n = c->lowest().available(ec);
  co_return !ec && n > 0;
}

template <class Stream>
asio::awaitable<error_code> fill_buffer(Stream& s, Conn& c) {
  auto [ec, n] = co_await s.async_read_some(c.buffer.prepare(beast::read_size(c.buffer, kMaxBodyRead)), kTuple);
  c.buffer.commit(n);
  co_return ec;
}

Error body_error(const error_code& ec) {
  if (ec == http::error::partial_message || closed_early(ec)) return Error("unexpected EOF");
  return Error("read response body: " + text_of(ec));
}

struct Piece {
  std::size_t size = 0;
  bool done = false;
  bool reusable = false;
  std::optional<Error> failure;  // what ended the body after these bytes
};

// The bytes before a failure are the caller's; the failure comes with them, or
// alone when there are none.
Result<Piece> failed_piece(std::size_t filled, const error_code& ec) {
  if (filled == 0) return fail(body_error(ec));
  return Piece{filled, false, false, body_error(ec)};
}

// Hands `bytes` to the parser, the caller's `out` from `filled` on (up to
// `max`) taking the body bytes among them, and moves `filled` past those. A
// full caller's buffer is no error.
std::size_t parse_into(Conn& c, asio::const_buffer bytes, char* out, std::size_t max, std::size_t& filled,
                       error_code& ec) {
  auto& body = c.parser->get().body();
  body.data = out + filled;
  body.size = max - filled;
  std::size_t used = guarded_put(*c.parser, bytes, ec);
  filled = max - body.size;
  if (ec == http::error::need_buffer) ec = {};
  return used;
}

// Parses what the connection's buffer holds into the caller's: need_more when
// the parser waits for bytes that have not been read.
error_code parse_buffered(Conn& c, char* out, std::size_t max, std::size_t& filled) {
  error_code ec = http::error::need_more;
  if (c.buffer.size() > 0) {
    std::size_t used = parse_into(c, c.buffer.data(), out, max, filled, ec);
    c.buffer.consume(used);
    // A parse that took nothing would take nothing again from the same bytes.
    if (!ec && used == 0 && !c.parser->is_done()) ec = http::error::need_more;
  }
  // The parser needs more only inside a chunk's size line, its extensions or
  // the trailers, which no header limit covers: bound them here.
  if (ec == http::error::need_more && c.buffer.size() >= kHeaderLimit) ec = http::error::header_limit;
  return ec;
}

// Fills the caller's `out` with up to `max` bytes of the body of a TLS
// connection (a plain one's is read by body_here). It waits for
// the peer only while it has nothing for the caller; after that it takes only
// what has already arrived, so one step (two wake-ups of two threads) carries as
// much of a fast stream as the caller can hold, and a slow one is handed on the
// moment its bytes arrive.
//
// The bytes go straight into the caller's buffer, which is the caller's only
// while it waits: an abort (the context ending) marks the connection dead
// before it lets the caller go, so after its one wait the step checks that
// before it writes again.
asio::awaitable<Result<Piece>> body_step(std::shared_ptr<Conn> c, char* out, std::size_t max) {
  auto& parser = *c->parser;
  std::size_t filled = 0;
  for (;;) {
    if (parser.is_done()) co_return Piece{filled, true, reusable_now(*c)};
    if (filled == max) co_return Piece{filled};
    error_code ec = parse_buffered(*c, out, max, filled);
    if (!ec) continue;
    if (ec != http::error::need_more) co_return failed_piece(filled, ec);
    if (filled > 0 && !readable_now(*c)) co_return Piece{filled};
    ec = co_await fill_buffer(*c->tls, *c);
    // A read reports the end of the connection with no bytes, so everything
    // before it has been through the parser. A peer that drops the connection
    // without close_notify still ends a body that runs to the end of the
    // connection.
    if (c->dead) co_return fail("aborted");
    if (ec == asio::error::eof || (ec == ssl::error::stream_truncated && parser.need_eof())) parser.put_eof(ec);
    if (ec) co_return failed_piece(filled, ec);
  }
}

// ---- The body of a plain connection, on the caller's thread ----

// The shortest run of body bytes read straight into the caller's buffer; a
// shorter one goes through the connection's buffer with whatever follows it.
constexpr std::size_t kDirectRead = 16 * 1024;
// A chunk this long is followed by a read of no more than the next chunk's
// head and a little, so the next long chunk too lands where it is going.
constexpr std::uint64_t kLongChunk = 64 * 1024;
constexpr std::size_t kFramingRead = 4 * 1024;

// How many of the bytes still to come are body bytes the parser takes as they
// stand: the rest of the chunk, the rest of the length, or all of a body that
// ends with the connection.
std::uint64_t body_bytes_ahead(Conn& c) {
  auto& parser = *c.parser;
  if (!parser.is_header_done() || parser.is_done()) return 0;
  if (parser.chunked()) return parser.get().body().chunk_left;
  if (auto left = parser.content_length_remaining()) return *left;
  return std::numeric_limits<std::uint64_t>::max();
}

// Waits until the socket has `events` (or its end, or an error) or the context
// ends. Without a done descriptor (it could not be made) the context is checked
// between short waits instead, as io::wait_readable does.
Status wait_socket(const Context& ctx, int fd, short events, std::string_view what) {
  const int done = ctx.done_fd();
  pollfd fds[2] = {{fd, events, 0}, {done, POLLIN, 0}};
  for (;;) {
    if (ctx.done()) return fail(*ctx.err());
    int n = ::poll(fds, done < 0 ? 1 : 2, done < 0 ? 50 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(what) + text_of(error_code(errno, boost::system::system_category())));
    if (ctx.done()) return fail(*ctx.err());
    if (fds[0].revents != 0) return ok();
  }
}

// What body_step does, for a connection without TLS, here rather than on the
// I/O thread: a stream then costs no hand-off between two threads per piece.
// Nothing else uses the connection meanwhile, as no step of it runs. Runs of
// body bytes are read straight into the caller's buffer; the chunks' heads,
// and what is read with them, go through the connection's buffer.
Result<Piece> body_here(const Context& ctx, Conn& c, char* out, std::size_t max) {
  if (ctx.done()) return fail(*ctx.err());
  auto& parser = *c.parser;
  auto& body = parser.get().body();
  const int fd = c.plain_fd();
  std::size_t filled = 0;
  for (;;) {
    if (parser.is_done()) return Piece{filled, true, reusable_now(c)};
    if (filled == max) return Piece{filled};
    error_code ec = parse_buffered(c, out, max, filled);
    if (!ec) continue;
    if (ec != http::error::need_more) return failed_piece(filled, ec);

    const std::size_t room = max - filled;
    const std::uint64_t ahead = c.buffer.size() == 0 ? body_bytes_ahead(c) : 0;
    const bool direct = std::min<std::uint64_t>(ahead, room) >= kDirectRead;
    std::size_t want = direct ? static_cast<std::size_t>(std::min<std::uint64_t>(ahead, room))
                              : beast::read_size(c.buffer, kMaxBodyRead);
    if (!direct && parser.chunked() && body.last_chunk >= kLongChunk) want = std::min(want, kFramingRead);
    char* to = direct ? out + filled : static_cast<char*>(c.buffer.prepare(want).data());
    ssize_t n = ::recv(fd, to, want, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (filled > 0) return Piece{filled};
        if (Status w = wait_socket(ctx, fd, POLLIN, "read response body: "); !w) return fail(w.error());
        continue;
      }
      return failed_piece(filled, error_code(errno, boost::system::system_category()));
    }
    if (n == 0) {
      // The end of the connection: everything before it has been parsed.
      parser.put_eof(ec);
      if (ec) return failed_piece(filled, ec);
      continue;
    }
    if (!direct) {
      c.buffer.commit(static_cast<std::size_t>(n));
      continue;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    std::size_t used = parse_into(c, asio::const_buffer(to, got), out, max, filled, ec);
    // The parser stops at a chunk's end; what it left goes where the next
    // parse looks. (The count of body bytes ahead makes this rare.)
    if (used < got) {
      auto tail = c.buffer.prepare(got - used);
      std::memcpy(tail.data(), to + used, got - used);
      c.buffer.commit(got - used);
    }
    if (ec && ec != http::error::need_more) return failed_piece(filled, ec);
  }
}

// A plain connection to a numeric address, made on the caller's thread: it
// needs nothing of the I/O thread but a wait, and a loopback or local service
// answers a connect at once. The socket goes to the I/O thread with the first
// step that uses it.
Status dial_here(const Context& ctx, Conn& c, const Target& t) {
  if (ctx.done()) return fail(*ctx.err());
  const std::string where = "dial tcp " + dial_authority(t.host, t.port) + ": ";
  error_code ec;
  auto address = asio::ip::make_address(t.host, ec);
  if (ec) return fail(where + text_of(ec));
  tcp::endpoint endpoint(address, static_cast<unsigned short>(t.port));
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return fail(where + text_of(error_code(errno, boost::system::system_category())));
  // Held from here on, so every way out closes it with the connection.
  c.held_fd = fd;
  c.held_protocol = endpoint.protocol();
  int err = 0;
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) err = errno;
  if (err == EINPROGRESS) {
    // A local peer has answered by now, mostly: the context's descriptor is
    // made only for a wait.
    pollfd answered{fd, POLLOUT, 0};
    if (::poll(&answered, 1, 0) != 1) {
      if (Status w = wait_socket(ctx, fd, POLLOUT, where); !w) return w;
    }
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) return fail(where + text_of(error_code(err, boost::system::system_category())));
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return ok();
}

// ---- Caller side ----

class Pool {
 public:
  ~Pool() { clear(); }

  std::shared_ptr<Conn> take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto conn = std::move(it->second);
    idle_.erase(it);
    return conn;
  }

  void put(std::shared_ptr<Conn> conn) {
    conn->reused = true;
    std::shared_ptr<Conn> old;
    {
      std::lock_guard lock(mu_);
      auto& slot = idle_[conn->key];
      old = std::move(slot);
      slot = std::move(conn);
    }
    discard(std::move(old));
  }

  void clear() {
    std::map<std::string, std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(idle_);
    }
    for (auto& [key, conn] : all) discard(std::move(conn));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> idle_;
};

class ConnBody final : public Body {
 public:
  // allow_reuse is false when the request asked to close the connection.
  ConnBody(Context ctx, std::shared_ptr<Pool> pool, std::shared_ptr<Conn> conn, const Head& head, bool allow_reuse)
      : ctx_(std::move(ctx)), pool_(std::move(pool)), conn_(std::move(conn)), done_(head.done), allow_reuse_(allow_reuse) {
    if (done_) release(head.reusable);
  }
  ~ConnBody() override { close(); }

  Result<std::size_t> read(std::span<char> buf) override {
    if (failed_) return fail(*failed_);
    if (done_ || buf.empty()) return 0;
    if (!conn_) return fail("http: read on closed response body");
    const std::size_t max = std::min(buf.size(), kMaxBodyRead);
    auto piece = conn_->tls ? run_step<Piece>(ctx_, conn_, [c = conn_, out = buf.data(), max] { return body_step(c, out, max); })
                            : body_here(ctx_, *conn_, buf.data(), max);
    if (!piece) {
      failed_ = piece.error();
      discard(std::move(conn_));
      return fail(*failed_);
    }
    if (piece->failure) {
      // The bytes before the failure are the caller's; the failure comes next.
      failed_ = std::move(piece->failure);
      discard(std::move(conn_));
      return piece->size;
    }
    if (piece->done) {
      done_ = true;
      release(piece->reusable);
    }
    return piece->size;
  }

  void close() override {
    if (!conn_) return;
    // Read to its end, the connection went back to the pool already; left
    // early, the rest of the reply is abandoned with its connection.
    discard(std::move(conn_));
  }

 private:
  void release(bool reusable) {
    if (reusable && allow_reuse_) {
      pool_->put(std::move(conn_));
    } else {
      discard(std::move(conn_));
    }
    conn_.reset();
  }

  Context ctx_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Conn> conn_;
  bool done_ = false;
  bool allow_reuse_ = true;
  std::optional<Error> failed_;
};

Env process_environment() {
  Env env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Result<std::shared_ptr<ssl::context>> make_tls_context(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(ca_file, ec);
  }
  if (ec) return fail("tls: loading trusted certificates: " + text_of(ec));
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// The contexts' deadlines as timers of the I/O thread. Every timer is made,
// cancelled and fired there, so the map needs no lock.
class IoDeadlines final : public DeadlineTimers {
 public:
  std::uint64_t add(Context::Clock::time_point when, std::function<void()> fire) override {
    std::uint64_t id = next_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto& io = IoThread::context();
    asio::post(io, [this, &io, id, when, fire = std::move(fire)]() mutable {
      auto& timer = *timers_.emplace(id, std::make_unique<asio::steady_timer>(io, when)).first->second;
      timer.async_wait([this, id, fire = std::move(fire)](const error_code& ec) {
        if (ec) return;  // removed
        timers_.erase(id);
        fire();
      });
    });
    return id;
  }

  void remove(std::uint64_t id) override {
    // Posted after the add, so on the one I/O thread it finds the timer made,
    // unless it has fired.
    asio::post(IoThread::context(), [this, id] { timers_.erase(id); });
  }

 private:
  std::atomic<std::uint64_t> next_{0};
  std::map<std::uint64_t, std::unique_ptr<asio::steady_timer>> timers_;
};

}  // namespace detail

using namespace detail;

void keep_deadlines_on_io_thread() {
  static IoDeadlines* deadlines = new IoDeadlines;
  set_deadline_timers(deadlines);
}

struct ReadableWatch::Impl {
  std::function<bool()> ready;
  // Made by start(), then waited on and closed on the I/O thread only.
  std::optional<asio::posix::stream_descriptor> descriptor;
  bool stopped = false;
};

namespace {

void await_readable(std::shared_ptr<ReadableWatch::Impl> w) {
  w->descriptor->async_wait(asio::posix::descriptor_base::wait_read, [w](const error_code& ec) {
    if (ec || w->stopped) return;
    if (w->ready()) await_readable(w);
  });
}

}  // namespace

Result<ReadableWatch> ReadableWatch::start(int fd, std::function<bool()> ready) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail("watch descriptor: " + text_of(error_code(errno, boost::system::system_category())));
  auto w = std::make_shared<Impl>();
  w->ready = std::move(ready);
  auto& io = IoThread::context();
  // Registered here, so a failure is the caller's to see; only the wait and
  // the close happen on the I/O thread.
  w->descriptor.emplace(io);
  error_code ec;
  w->descriptor->assign(own, ec);
  if (ec) {
    ::close(own);
    return fail("watch descriptor: " + text_of(ec));
  }
  asio::post(io, [w] { await_readable(w); });
  ReadableWatch watch;
  watch.impl_ = std::move(w);
  return watch;
}

ReadableWatch& ReadableWatch::operator=(ReadableWatch&& other) noexcept {
  if (this != &other) {
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void ReadableWatch::stop() {
  if (!impl_) return;
  // Closing the descriptor ends the wait, whose handler then lets the watch go.
  asio::post(IoThread::context(), [w = std::move(impl_)] {
    w->stopped = true;
    error_code ignored;
    if (w->descriptor) w->descriptor->close(ignored);
  });
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct Client::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
  std::mutex tls_mu;
  std::shared_ptr<ssl::context> tls_ctx;

  // Built on the first https request, so SSL_CERT_FILE and SSL_CERT_DIR are read
  // then, and a run that never speaks TLS never loads the store.
  Result<std::shared_ptr<ssl::context>> tls_context() {
    std::lock_guard lock(tls_mu);
    if (tls_ctx) return tls_ctx;
    auto ctx = make_tls_context(options.ca_file);
    if (!ctx) return fail(ctx.error());
    tls_ctx = *ctx;
    return tls_ctx;
  }

  Result<std::shared_ptr<Conn>> dial(const Context& ctx, const Target& t, const std::optional<Proxy>& proxy,
                                     const std::string& key) {
    auto conn = std::make_shared<Conn>(IoThread::context());
    conn->key = key;
    if (t.https) {
      auto tls = tls_context();
      if (!tls) return fail(tls.error());
      conn->tls_ctx = *tls;
    }
    auto r = !t.https && !proxy && t.host_is_ip
                 ? dial_here(ctx, *conn, t)
                 : run_step<void>(ctx, conn, [conn, t, proxy] { return dial_step(conn, t, proxy); });
    if (!r) {
      discard(conn);
      return fail(r.error());
    }
    return conn;
  }

  // Writes the request on the connection and reads the reply head.
  Result<Head> exchange(const Context& ctx, const std::shared_ptr<Conn>& conn, const Request& req,
                        const std::string& head, const std::shared_ptr<const std::string>& content) {
    if (req.body_reader == nullptr) {
      auto w = run_step<void>(ctx, conn, [conn, head, content] { return write_step(conn, head, content); });
      if (!w) return fail(w.error());
    } else {
      auto w = run_step<void>(ctx, conn, [conn, head] { return write_step(conn, head); });
      if (!w) return reply_to_cut_request(ctx, conn, req, w.error());
      // A body from a pipe or a console can block for ever; the context must still end it.
      io::ContextReader body(*req.body_reader, ctx);
      auto* lending = dynamic_cast<io::LendingReader*>(req.body_reader);
      std::vector<char> buf(lending != nullptr ? 0 : kUploadChunk);
      for (;;) {
        std::span<const char> piece;
        if (lending != nullptr) {
          auto lent = lending->lend(kLentChunk);
          if (!lent) return fail(lent.error());
          piece = *lent;
        } else {
          auto n = body.read(buf);
          if (!n) return fail(n.error());
          piece = std::span<const char>(buf.data(), *n);
        }
        if (ctx.done()) return fail(*ctx.err());
        auto wc = run_step<void>(ctx, conn, [conn, piece] { return chunk_step(conn, piece); });
        if (!wc) return reply_to_cut_request(ctx, conn, req, wc.error());
        if (piece.empty()) break;
      }
    }
    bool head_request = req.method == "HEAD";
    return run_step<Head>(ctx, conn, [conn, head_request] { return head_step(conn, head_request); });
  }

  // A service may answer a streamed body before taking all of it (a refused
  // credential, a body too large, a full disk) and close the connection, so the
  // next write fails. Its reply is what the caller needs to see, not the broken
  // pipe; it is read only when some of it has already arrived, so a connection
  // that simply broke is reported as the failed write. A success is no answer to
  // a body that did not go out whole, so it is reported as the failed write too.
  Result<Head> reply_to_cut_request(const Context& ctx, const std::shared_ptr<Conn>& conn, const Request& req,
                                    const Error& write_error) {
    if (ctx.done()) return fail(*ctx.err());
    auto arrived = run_step<bool>(ctx, conn, [conn] { return reply_arrived_step(conn); });
    if (!arrived || !*arrived) return fail(write_error);
    bool head_request = req.method == "HEAD";
    auto h = run_step<Head>(ctx, conn, [conn, head_request] { return head_step(conn, head_request); });
    if (!h) return fail(ctx.done() ? *ctx.err() : write_error);
    if (h->status >= 200 && h->status <= 299) return fail(write_error);
    h->reusable = false;
    h->cut_short = true;
    return h;
  }

  Result<Response> send(const Context& ctx, Request req) {
    if (ctx.done()) return fail(*ctx.err());
    auto t = parse_target(req.url);
    if (!t) return fail(t.error());

    auto proxy_url = options.proxy_loopback_for_testing ? options.proxies.proxy_for_scheme(t->scheme)
                                                        : options.proxies.proxy_for(t->scheme, t->host, t->port);
    std::optional<Proxy> proxy;
    if (proxy_url) {
      auto p = parse_proxy(*proxy_url);
      if (!p) return fail(p.error());
      proxy = std::move(*p);
    }
    const Proxy* forward = proxy && !t->https ? &*proxy : nullptr;
    auto head = request_head(req, *t, forward);
    if (!head) return fail(head.error());
    // Sent as it is by every attempt; moved here, as the request is ours.
    std::shared_ptr<const std::string> content;
    if (req.body) content = std::make_shared<const std::string>(std::move(*req.body));

    std::string key = t->scheme + "://" + dial_authority(t->host, t->port) + "|" + (proxy ? proxy->url : "");
    bool asks_close = false;
    for (const auto& h : req.headers) {
      if (iequals(h.name, "Connection") && iequals(trim_space(h.value), "close")) asks_close = true;
    }
    // A streamed body cannot be sent twice, so it never risks a stale connection.
    bool replayable = req.body_reader == nullptr;

    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Conn> conn = attempt == 0 && replayable ? pool->take(key) : nullptr;
      if (!conn) {
        auto d = dial(ctx, *t, proxy, key);
        if (!d) return fail(d.error());
        conn = std::move(*d);
      }
      auto h = exchange(ctx, conn, req, *head, content);
      if (!h) {
        bool retry = conn->reused && replayable && h.error().is<NoReply>() && !ctx.done();
        discard(std::move(conn));
        if (retry) continue;
        return fail(h.error());
      }
      Response resp;
      resp.status = h->status;
      resp.headers = h->headers;
      resp.body = std::make_unique<ConnBody>(ctx, pool, std::move(conn), *h, !asks_close && !h->cut_short);
      return resp;
    }
  }
};

Client& Client::shared() {
  static Client* client = new Client(ProxySettings::from_environment(process_environment()));
  return *client;
}

Client::Client(ProxySettings proxies) : Client(Options{.proxies = std::move(proxies)}) {}
Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() { impl_->pool->clear(); }

Result<Response> Client::send(const Context& ctx, Request request) { return impl_->send(ctx, std::move(request)); }

}  // namespace vorn::net
