// HTTP/1.1 client over TCP and TLS, with proxies from the process environment.
//
// One background I/O thread serves every connection of the process; callers get a
// blocking interface that takes a Context, and cancelling it ends the operation at
// once wherever it waits: name lookup, connect, proxy tunnel, TLS handshake,
// request body, headers, reply body. Nothing polls or sleeps.
//
// What goes on the wire: the request target exactly as the URL gives it (no
// dot-segment removal, no re-encoding), the caller's headers plus Host and either
// Content-Length or, for a streamed body, chunked transfer encoding. No
// Accept-Encoding, no user agent. TLS is verified against the system store
// (OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR), with SNI
// except for IP literals and host-name verification. An idle connection per origin
// is kept for reuse within the process.
//
// Proxies come from the real environment (read once): HTTPS_PROXY/https_proxy for
// https, HTTP_PROXY/http_proxy for http (upper case first), NO_PROXY/no_proxy with
// host, domain-suffix, IP, CIDR, port entries and "*"; loopback destinations are
// never proxied. https goes through a CONNECT tunnel, http uses absolute-form
// targets; Proxy-Authorization comes from the proxy URL's user part.
//
// Errors: when the context ends, its own error (carrying vorn::Canceled or
// vorn::DeadlineExceeded); every other failure is a plain Error with the
// transport's text ("dial tcp 127.0.0.1:1: connection refused"). A reply body that
// ends before its declared length or final chunk fails with "unexpected EOF"
// instead of a clean end.
//
// Nothing here starts a thread or touches the network until the first request
// (or, after keep_deadlines_on_io_thread, the first deadline).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::net {

struct Header {
  std::string name;
  std::string value;
};

// A reply body: a pull reader bound to the context the request was sent under.
class Body : public io::Reader {
 public:
  // 0 is the clean end of the body.
  Result<std::size_t> read(std::span<char> buf) override = 0;
  // Ends reading early or releases the connection (back to the idle pool when the
  // body was read to its end; that happens as soon as read reaches the end, so
  // closing a finished body changes nothing). Idempotent; the destructor closes too.
  virtual void close() = 0;
};

// Framing of the request body: `body` goes with Content-Length (0 for an empty
// string); `body_reader` is streamed with chunked encoding and always gets a fresh
// connection, since it cannot be replayed on a stale one; with neither, POST, PUT
// and PATCH still announce "Content-Length: 0" and other methods send no framing
// header. Caller headers named Content-Length or Transfer-Encoding are dropped; a
// caller's Host replaces the URL's.
struct Request {
  std::string method;
  std::string url;  // absolute http:// or https:// URL
  std::vector<Header> headers;
  std::optional<std::string> body;     // sent with Content-Length
  // Streamed with chunked encoding, read on the caller's thread; the reads of an
  // io::FdReader end with the context, any other reader must not block. When a
  // write of it fails after the reply has begun to arrive (a service refusing
  // the upload early and closing), that reply is the result, not the failed write.
  io::Reader* body_reader = nullptr;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::unique_ptr<Body> body;

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// NO_PROXY is a comma-separated list; each entry, trimmed and case-insensitive, is
// "*" (nothing is proxied), an IP literal, a CIDR block (IPv4 or IPv6), or a host
// name: "example.com" matches that host and every host under it, ".example.com"
// and "*.example.com" only the hosts under it. Any entry but "*" may end in
// ":port" ("[v6]:port" for IPv6) to match that destination port only. Host names
// are never resolved to compare with IP entries.
struct ProxySettings {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxySettings from_environment(const Env& env);  // upper case first, then lower case
  // The proxy URL to use for a destination, or none for a direct connection. A
  // proxy given without a scheme ("proxy:3128") is taken as http://; the client
  // speaks to http:// proxies only, and fails a request whose proxy has another
  // scheme. The host may be an IPv6 literal with or without brackets.
  std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host, int port) const;
  // The proxy configured for a scheme, NO_PROXY and the loopback rule aside.
  std::optional<std::string> proxy_for_scheme(std::string_view scheme) const;
};

// The URL with the password of its user part written as "***" ("http://user:***@host"),
// for every message that shows a proxy address. Anything before the last "@" after
// the scheme counts as the user part, so a password holding "/" or "@" is hidden too.
std::string redacted_url(std::string_view url);

class Client {
 public:
  struct Options {
    ProxySettings proxies;
    // Test-only: a PEM file of trusted roots used instead of the system store.
    std::string ca_file;
    // Test-only: send every destination, loopback included and NO_PROXY aside,
    // through the scheme's proxy, so a test can put a real proxy in front of a
    // fake service on 127.0.0.1.
    bool proxy_loopback_for_testing = false;
  };

  // The process-wide client, with proxy settings from the real environment.
  static Client& shared();

  explicit Client(ProxySettings proxies);
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the reply's headers have arrived.
  Result<Response> send(const Context& ctx, Request request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// From now on the contexts' deadlines wait on the I/O thread that runs every
// connection (vorn::set_deadline_timers) rather than on a thread of their own:
// a request under a time-out then uses one thread besides the caller's, not
// two. The I/O thread starts with the first deadline set after this call; a
// deadline fires there as soon as the handler in progress is done.
void keep_deadlines_on_io_thread();

// A descriptor watched from the I/O thread, for a program that would otherwise
// keep a thread of its own only to wait on it (the entry's signal trap): `ready`
// runs on the I/O thread, started if need be, each time the descriptor is
// readable, until it returns false or the watch stops. It must not block, as no
// handler there may. The watch reads nothing and uses a duplicate of the
// descriptor, so the caller's own may be closed at any time. stop() does not
// wait for the I/O thread: `ready` may still run once after it.
class ReadableWatch {
 public:
  static Result<ReadableWatch> start(int fd, std::function<bool()> ready);
  ReadableWatch() = default;
  ReadableWatch(ReadableWatch&&) noexcept = default;
  ReadableWatch& operator=(ReadableWatch&& other) noexcept;
  ~ReadableWatch() { stop(); }
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The detail of a LineReader's failure for a line beyond its limit, so a reader
// can name that limit in its own words without comparing texts.
struct LineTooLong {};

// A buffered line reader over any reader, with a settable longest line.
//
// max_line is the size the buffer may grow to (from 512 KiB, only when a longer
// line arrives): a line together with its "\n" must fit in it, and a line that
// does not fails with "stream line of <max_line> or longer" (the size in MiB or
// KiB when it is a whole number of them, else in bytes; carrying LineTooLong). A
// read failure is returned as it is, after the complete lines read before it;
// the unfinished line before it is dropped. Every failure repeats on later calls.
//
// The buffer is the reader's own mapping, grown in place by the kernel, so a
// long line is read once into memory that it keeps until the reader goes: the
// bytes already read are never copied to a larger buffer, and the next long line
// finds the pages in place.
class LineReader {
 public:
  LineReader(io::Reader& in, std::size_t max_line);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // The next line without its "\n" (and without a "\r" before it); none at the
  // clean end. A final line without "\n" is returned too.
  Result<std::optional<std::string>> next();
  // The same line as a view into the reader's buffer, valid until the next call:
  // for a reader that is done with each line before it asks for another.
  Result<std::optional<std::string_view>> next_view();

 private:
  bool grow(std::size_t size);

  io::Reader& in_;
  std::size_t max_line_;
  char* buf_ = nullptr;      // mapped_ bytes, of which [pos_, end_) are unread
  std::size_t mapped_ = 0;
  std::size_t end_ = 0;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // bytes after pos_ known to hold no "\n"
  std::size_t cap_ = 0;      // the buffer's current size limit, up to max_line_
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace vorn::net
