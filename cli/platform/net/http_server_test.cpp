/*
 * Tests Router and HttpServer over real loopback sockets. start() serves a handler on a port the
 * system picks, and Wire is a raw client that writes bytes as given and parses replies framed by
 * Content-Length, so the tests can check the exact bytes on the connection. Most cases open a Wire
 * of their own, so a refusal or close in one case cannot affect the next. Waits on the server are
 * bounded by kPatience; threads that feed a Wire stop through its stop() context. The last test
 * checks loopback_peer_uid, including a forked peer under another uid when run as root.
 */
#include "platform/net/http_server.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "platform/net/http.hpp"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;

// Every wait of these tests is an upper bound for a loaded machine, never a
// measure of how fast the server is.
constexpr auto kPatience = 20s;

// Returns null after a non-fatal failure, so each caller must ASSERT_TRUE on the result before
// using it.
std::unique_ptr<HttpServer> start(ServerHandler handler, ServerOptions options = {}) {
  auto listener = TcpListener::listen_loopback(0);
  // EXPECT rather than ASSERT: gtest's fatal assertions can only be used in functions returning
  // void.
  EXPECT_TRUE(listener.has_value()) << listener.error().text();
  if (!listener) return nullptr;
  auto server = HttpServer::serve(std::move(*listener), std::move(handler), std::move(options));
  EXPECT_TRUE(server.has_value()) << server.error().text();
  return server ? std::move(*server) : nullptr;
}

// A reply as Wire::reply() parsed it; status holds the three digits after "HTTP/1.1 ".
struct Reply {
  int status = 0;
  std::string head;  // the status line and headers as they came, without the blank line
  std::vector<Header> headers;
  std::string body;

  // Borrows ServerRequest::header so lookups on a reply follow the server's own rule:
  // case-insensitive, first match wins.
  std::optional<std::string> header(std::string_view name) const {
    ServerRequest r;
    r.headers = headers;
    return r.header(name);
  }
};

// A raw client: bytes out, replies (framed by Content-Length) back.
class Wire {
 public:
  // Dials within ctx_, so the dial and every later read and write share one kPatience deadline; on
  // failure conn_ stays null and send() returns false.
  explicit Wire(int port) {
    auto c = dial_loopback(ctx_, port);
    EXPECT_TRUE(c.has_value()) << c.error().text();
    if (c) conn_ = std::move(*c);
  }
  // Cancels stop_, the context that writer threads such as endless() and the dribbler pass to
  // their writes.
  ~Wire() { stop_.cancel(); }

  bool send(std::string_view bytes) { return conn_ && conn_->write(ctx_, bytes).has_value(); }

  // The next reply, or none when the connection ends (or fails) first.
  std::optional<Reply> reply() {
    // Anything read beyond the blank line stays in rest_, for this reply's body or for later
    // pipelined replies.
    std::size_t end;
    while ((end = rest_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return std::nullopt;
    }
    Reply r;
    r.head = rest_.substr(0, end);
    // Drops the head together with the 4-byte "\r\n\r\n" that ended it.
    rest_.erase(0, end + 4);
    std::size_t line_end = r.head.find("\r\n");
    const std::string status_line = r.head.substr(0, line_end);
    // At least 12 characters, so that substr(9, 3) is the status code: "HTTP/1.1 200 OK" gives
    // "200".
    if (status_line.rfind("HTTP/1.1 ", 0) != 0 || status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    // Each header line starts 2 bytes past the previous CRLF; the last has no CRLF after it
    // because the head was cut before the blank line, so find gives npos and substr takes the
    // rest.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = r.head.find("\r\n", start);
      const std::string line =
          r.head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      // The value starts two bytes after the colon, which assumes the single space the server
      // writes in "Name: value".
      r.headers.push_back({line.substr(0, colon), line.substr(colon + 2)});
    }
    std::size_t length = 0;
    // No Content-Length means an empty body, as for 204 or an interim 100.
    if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
    while (rest_.size() < length) {
      if (!more()) return std::nullopt;
    }
    r.body = rest_.substr(0, length);
    rest_.erase(0, length);
    return r;
  }

  // Whether the server ends the connection (within kPatience) before sending
  // anything more than what was read already.
  bool ends_silently() {
    // Drains every read; true only when the connection really ended and no byte is left
    // unconsumed, including bytes that earlier reads fetched but reply() did not take.
    while (more()) {
    }
    return ended_ && rest_.empty();
  }

  // What arrives until the connection ends; none when it does not end.
  std::optional<std::string> everything() {
    while (more()) {
    }
    if (!ended_) return std::nullopt;
    // Hands over everything buffered and leaves rest_ empty.
    return std::exchange(rest_, {});
  }

  // Reads until the connection ends; true when it did within kPatience.
  bool ends() {
    while (more()) {
    }
    return ended_;
  }

  TcpConnection& conn() { return *conn_; }
  // Cancelled when the Wire goes, for the threads that feed it.
  const Context& stop() const { return stop_; }

 private:
  // One read appended to rest_; false on end or error, with ended_ recording whether that was a
  // real end.
  bool more() {
    char buf[16384];
    auto n = conn_->read(ctx_, buf);
    if (!n) {
      // A reset counts as an end; the deadline of the test does not.
      ended_ = !ctx_.done();
      return false;
    }
    if (*n == 0) {
      ended_ = true;
      return false;
    }
    rest_.append(buf, *n);
    return true;
  }

  // One deadline for the whole life of the Wire, not one per read.
  Context ctx_ = Context::background().with_timeout(kPatience);
  // No deadline; only cancel() ends it.
  Context stop_ = Context::background().with_cancel();
  std::unique_ptr<TcpConnection> conn_;
  std::string rest_;
  bool ended_ = false;
};

// Reflects the parsed method, target and path as headers and the body as the body, so tests can
// see what the server made of a request.
ServerResponse echo(const ServerRequest& r) {
  ServerResponse out;
  out.headers = {{"X-Method", r.method}, {"X-Target", r.target}, {"X-Path", r.path}};
  out.body = r.body;
  return out;
}

// ---- the router ----

TEST(Router, AnswersUnknownPathsAndMethodsItselfAndRoutesTheRest) {
  Router router;
  int calls = 0;
  // Each handler counts its call and answers with its name, so the case table can tell which route
  // ran.
  const auto named = [&](std::string name) {
    return [&calls, name](const ServerRequest&) {
      ++calls;
      ServerResponse r;
      r.body = name;
      return r;
    };
  };
  router.handle("GET", "/status", named("status"));
  router.handle("POST", "/items", named("create"));
  router.handle("GET", "/items", named("first list"));
  router.handle("GET", "/items", named("list"));  // replaces the first
  router.handle("POST", "/stop", named("stop"));

  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::optional<std::string> allow;
  };
  // "POST, GET" for DELETE /items follows from POST /items being added before either GET /items
  // route.
  const Case cases[] = {
      {"GET", "/status", 200, "status", std::nullopt},
      {"GET", "/items", 200, "list", std::nullopt},
      {"POST", "/items", 200, "create", std::nullopt},
      {"GET", "/missing", 404, "404 page not found\n", std::nullopt},
      {"GET", "/status/", 404, "404 page not found\n", std::nullopt},  // exact paths only
      {"GET", "/STATUS", 404, "404 page not found\n", std::nullopt},
      {"POST", "/status", 405, "Method Not Allowed\n", "GET"},
      {"get", "/status", 405, "Method Not Allowed\n", "GET"},  // methods are case-sensitive
      {"GET", "/stop", 405, "Method Not Allowed\n", "POST"},
      {"DELETE", "/items", 405, "Method Not Allowed\n", "POST, GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ServerRequest request;
    request.method = c.method;
    request.path = c.path;
    request.target = c.path;
    // Compared after serve() to show whether a handler ran.
    const int before = calls;
    auto r = router.serve(request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(calls, before + 1);
      continue;
    }
    EXPECT_EQ(calls, before) << "no handler runs for the router's own answers";
    ServerRequest as_headers;  // header() of the reply, case-insensitively
    as_headers.headers = r.headers;
    // The router's own 404 and 405 answers carry these headers; Allow is expected only on 405, so
    // 404 cases expect none.
    EXPECT_EQ(as_headers.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(as_headers.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(as_headers.header("Allow"), c.allow);
  }
}

// ---- replies and connections ----

TEST(HttpServer, RepliesAreFramedByTheServer) {
  // The handler sets a false Content-Length, Transfer-Encoding, a value holding CR LF and a name
  // holding a space; the expected bytes show the server writes its own Content-Length, drops
  // Transfer-Encoding and the bad name, and turns the CR and LF into spaces ("a  X-Injected: 1").
  auto server = start([](const ServerRequest& r) {
    ServerResponse out;
    if (r.path == "/empty") {
      // A 204 reply goes out without its body and without a Content-Length.
      out.status = 204;
      out.body = "dropped";
      return out;
    }
    out.status = r.path == "/created" ? 201 : 200;
    out.headers = {{"Content-Length", "999"},
                   {"Transfer-Encoding", "chunked"},
                   {"X-Value", "a\r\nX-Injected: 1"},
                   {"Bad Name", "x"},
                   {"X-Target", r.target}};
    out.body = "hi";
    return out;
  });
  ASSERT_TRUE(server);
  struct Case {
    std::string request, reply;
  };
  // The HEAD reply announces Content-Length: 2 but carries no body bytes.
  const Case cases[] = {
      {"GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Value: a  X-Injected: 1\r\nX-Target: /a?b=c\r\nContent-Length: 2\r\n\r\nhi"},
      {"HEAD /a HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Value: a  X-Injected: 1\r\nX-Target: /a\r\nContent-Length: 2\r\n\r\n"},
      {"POST /created HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 201 Created\r\nX-Value: a  X-Injected: 1\r\nX-Target: /created\r\nContent-Length: 2\r\n\r\nhi"},
      {"GET /empty HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Wire wire(server->port());
    // With "Connection: close" the reply is all the connection carries.
    std::string request = c.request;
    // size() - 2 is just before the CRLF of the blank line: "Host: x\r\n\r\n" becomes "Host:
    // x\r\nConnection: close\r\n\r\n".
    request.insert(request.size() - 2, "Connection: close\r\n");
    ASSERT_TRUE(wire.send(request));
    std::string expected = c.reply;
    // find() + 2 is just after the last header line, so the server's Connection header is expected
    // last, after Content-Length; for the 204 case it lands right after the status line.
    expected.insert(expected.find("\r\n\r\n") + 2, "Connection: close\r\n");
    // everything() reads until the server closes, so an extra byte or a connection left open fails
    // the comparison.
    EXPECT_EQ(wire.everything(), expected);
  }
}

TEST(HttpServer, KeepAliveServesRequestsInOrderOnOneConnection) {
  std::atomic<int> admitted{0};
  ServerOptions options;
  // Counts accepted connections, to show all four requests used one.
  options.admit = [&](const TcpConnection&) {
    ++admitted;
    return true;
  };
  auto server = start(echo, options);
  ASSERT_TRUE(server);
  Wire wire(server->port());
  ASSERT_TRUE(wire.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto one = wire.reply();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->header("X-Path"), "/one");
  // A plain HTTP/1.1 reply on a kept connection carries no Connection header.
  EXPECT_EQ(one->header("Connection"), std::nullopt);
  ASSERT_TRUE(wire.send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto two = wire.reply();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->header("X-Path"), "/two");
  // Pipelined: both in one write, answered in order.
  ASSERT_TRUE(wire.send("POST /three HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /four HTTP/1.1\r\n\r\n"));
  auto three = wire.reply();
  auto four = wire.reply();
  ASSERT_TRUE(three && four);
  EXPECT_EQ(three->header("X-Path"), "/three");
  EXPECT_EQ(three->body, "abc");
  EXPECT_EQ(four->header("X-Path"), "/four");
  EXPECT_EQ(admitted.load(), 1);
}

TEST(HttpServer, WhichRequestsCloseTheConnection) {
  auto server = start([](const ServerRequest& r) {
    ServerResponse out;
    if (r.path == "/bye") out.headers = {{"Connection", "close"}};
    return out;
  });
  ASSERT_TRUE(server);
  struct Case {
    std::string request;
    bool closes;
    std::optional<std::string> connection;  // the reply's header
  };
  // Connection tokens are matched in a list and case-insensitively ("keep-alive, Close" closes);
  // HTTP/1.0 closes by default unless it asks for keep-alive, which the reply then echoes.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", false, std::nullopt},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      {"GET /bye HTTP/1.1\r\n\r\n", true, "close"},  // the handler asks for it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Wire wire(server->port());
    ASSERT_TRUE(wire.send(c.request));
    auto r = wire.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Connection"), c.connection);
    if (c.closes) {
      EXPECT_TRUE(wire.ends_silently());
    } else {
      // A connection left open must still serve another request.
      ASSERT_TRUE(wire.send("GET / HTTP/1.1\r\n\r\n"));
      EXPECT_TRUE(wire.reply());
    }
  }
}

TEST(HttpServer, RequestBodies) {
  std::atomic<int> calls{0};
  auto server = start([&](const ServerRequest& r) {
    ++calls;
    return echo(r);
  });
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // written one after the other
    std::string body;
  };
  // 51200 bytes, within the default 64 KiB body bound.
  const std::string big(200 * 1024 / 4, 'b');  // beyond one read of the server
  const Case cases[] = {
      {"content length", {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}, "hello"},
      {"content length in pieces", {"POST /x HTTP/1.1\r\nContent-Len", "gth: 5\r\n\r", "\nhe", "llo"}, "hello"},
      {"chunked",
       {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n"},
       "hello world"},
      {"chunked in pieces",
       {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r", "\nhel", "lo\r\n", "0\r\nX-Trailer: t\r\n",
        "\r\n"},
       "hello"},
      {"large", {"POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", big}, big},
      {"100-continue", {"POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "ok"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire(server->port());
    const int before = calls;
    for (const auto& p : c.pieces) {
      ASSERT_TRUE(wire.send(p));
      std::this_thread::sleep_for(5ms);  // to give the pieces a chance to arrive as reads of their own
    }
    auto r = wire.reply();
    ASSERT_TRUE(r);
    // Expect: 100-continue gets an interim 100 reply, with no Content-Length, before the final
    // one.
    if (c.name == "100-continue") {
      EXPECT_EQ(r->status, 100);
      r = wire.reply();
      ASSERT_TRUE(r);
    }
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    // Each case reaches the handler exactly once, the interim 100 included.
    EXPECT_EQ(calls, before + 1);
  }
}

TEST(HttpServer, RefusalsOfRequestsBeyondTheirBoundsOrMalformed) {
  std::atomic<int> calls{0};
  ServerOptions options;
  options.max_header_bytes = 1024;
  options.max_body_bytes = 1024;
  auto server = start(
      [&](const ServerRequest& r) {
        ++calls;
        return echo(r);
      },
      options);
  ASSERT_TRUE(server);
  struct Case {
    std::string name, request;
    int status;
  };
  // 600 bytes each: the target and the header are each under the 1024-byte bound, together beyond
  // it.
  const std::string half(600, 'h');
  std::string many;
  // 200 lines of 9 to 11 bytes, 2090 bytes in all, well past 1024.
  for (int i = 0; i < 200; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  // The chunked case sends 0x400, exactly 1024 bytes, then one more byte, making 1025.
  const Case cases[] = {
      {"one huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(4000, 'x') + "\r\n\r\n", 431},
      {"many headers", "GET / HTTP/1.1\r\n" + many + "\r\n", 431},
      // Each under the bound on its own, beyond it together.
      {"long target and headers", "GET /" + half + " HTTP/1.1\r\nX-Big: " + half + "\r\n\r\n", 431},
      {"declared body too large", "POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 413},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'a') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
      {"not http", "HELLO\r\n\r\n", 400},
      {"bad version", "GET / HTTP/2.0\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"two content lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire(server->port());
    ASSERT_TRUE(wire.send(c.request));
    auto r = wire.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Every refusal announces the close, has a plain-text body ending in a newline, and is the
    // last thing the connection carries.
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r->body.ends_with('\n')) << r->body;
    EXPECT_TRUE(wire.ends_silently());
  }
  {
    // A trailer field too large for the parser to hold is refused like
    // headers beyond their bound; whether the framing bound sees it first
    // (413) depends on how the bytes happen to arrive.
    Wire wire(server->port());
    // 65600 bytes is more than 64 KiB in one trailer field.
    ASSERT_TRUE(wire.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
                          std::string(65600, 't') + "\r\n\r\n"));
    auto r = wire.reply();
    ASSERT_TRUE(r) << "the connection was dropped without a refusal";
    EXPECT_TRUE(r->status == 431 || r->status == 413) << r->status;
  }
  // No handler ran for any malformed or oversized request above.
  EXPECT_EQ(calls.load(), 0);
  {
    // A client that writes the whole of its request before it reads still
    // gets the refusal: the server takes in what follows it for a while
    // before it closes, rather than resetting the connection under the write.
    Wire wire(server->port());
    // ASSERT on send makes the write itself part of the check: a reset while the body is still
    // being written would fail here.
    ASSERT_TRUE(wire.send("POST / HTTP/1.1\r\nContent-Length: 786432\r\n\r\n" + std::string(786432, 'a')));
    auto r = wire.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  // The limits themselves still pass.
  Wire wire(server->port());
  // A body of exactly max_body_bytes is accepted.
  ASSERT_TRUE(wire.send("POST / HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'a')));
  auto r = wire.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A client that writes `first`, then `more` again and again until the
// connection fails or the wire goes.
std::thread endless(Wire& wire, std::string first, std::string more) {
  // The strings are moved into the thread; the Wire is held by reference, so it must outlive the
  // join, and writes use stop() so cancel() can end a blocked write.
  return std::thread([&wire, first = std::move(first), more = std::move(more)] {
    if (!wire.conn().write(wire.stop(), first)) return;
    while (wire.conn().write(wire.stop(), more)) {
    }
  });
}

TEST(HttpServer, EndlessStreamsAreCutAtTheirBound) {
  ServerOptions options;
  options.max_header_bytes = 4096;
  options.max_body_bytes = 4096;
  auto server = start(echo, options);
  ASSERT_TRUE(server);
  struct Case {
    std::string name, first, more;
    int status;
  };
  // Streams that never end their headers hit the 4096-byte header bound (431); a chunk extension
  // or trailer that never ends is cut by the body-side bound (413).
  const Case cases[] = {
      {"header lines", "GET / HTTP/1.1\r\n", "X-Fill: " + std::string(1000, 'f') + "\r\n", 431},
      {"one header line", "GET / HTTP/1.1\r\nX-Fill: ", std::string(1000, 'f'), 431},
      {"chunk extension", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=", std::string(1000, 'e'), 413},
      {"trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
       "X-T: " + std::string(1000, 't') + "\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire(server->port());
    auto writer = endless(wire, c.first, c.more);
    auto r = wire.reply();
    // EXPECT rather than ASSERT: leaving the loop early would destroy the still-joinable writer
    // thread, which calls std::terminate.
    EXPECT_TRUE(r);
    EXPECT_EQ(r ? r->status : 0, c.status);
    EXPECT_TRUE(wire.ends());
    // Ends the writer even if it is blocked in a write the server no longer reads.
    wire.stop().cancel();
    writer.join();
  }
}

TEST(HttpServer, TheReadTimeOutClosesSlowAndSilentConnections) {
  std::atomic<int> calls{0};
  ServerOptions options;
  options.read_header_timeout = 100ms;
  auto server = start(
      [&](const ServerRequest& r) {
        ++calls;
        return echo(r);
      },
      options);
  ASSERT_TRUE(server);
  {
    SCOPED_TRACE("silent");
    Wire wire(server->port());
    // A connection that sends nothing is closed without a reply once the 100 ms run out.
    EXPECT_TRUE(wire.ends_silently());
  }
  {
    SCOPED_TRACE("idle after a request");
    Wire wire(server->port());
    ASSERT_TRUE(wire.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(wire.reply());
    // An idle keep-alive connection ends by the same time-out, counted from when the server starts
    // waiting for the next request.
    EXPECT_TRUE(wire.ends_silently());
  }
  {
    SCOPED_TRACE("headers a byte at a time");
    Wire wire(server->port());
    std::thread dribbler([&] {
      if (!wire.conn().write(wire.stop(), "GET / HTTP/1.1\r\nX-Slow: ")) return;
      // A byte every 10 ms keeps data arriving, but the time-out counts from the start of the
      // wait, so the trickle cannot extend it; the loop ends once stop() is cancelled.
      while (!wire.stop().wait_for(10ms) && wire.conn().write(wire.stop(), "s")) {
      }
    });
    EXPECT_TRUE(wire.ends_silently());
    wire.stop().cancel();
    dribbler.join();
  }
  {
    SCOPED_TRACE("a body that stops coming");
    Wire wire(server->port());
    // 10 bytes declared, 2 sent: the body's own time runs out and the connection closes
    // unanswered.
    ASSERT_TRUE(wire.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"));
    EXPECT_TRUE(wire.ends_silently());
  }
  // Only the "idle after a request" case reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, AdmitDecidesBeforeAnythingIsRead) {
  std::atomic<int> calls{0};
  std::atomic<bool> admit{false};
  std::promise<std::optional<uid_t>> owner;
  std::atomic<bool> asked{false};
  ServerOptions options;
  options.admit = [&](const TcpConnection& conn) {
    // exchange() makes only the first connection set the promise; setting a promise twice throws.
    if (!asked.exchange(true)) owner.set_value(loopback_peer_uid(conn));
    return admit.load();
  };
  auto server = start(
      [&](const ServerRequest& r) {
        ++calls;
        return echo(r);
      },
      options);
  ASSERT_TRUE(server);
  {
    Wire wire(server->port());
    ASSERT_TRUE(wire.send("GET / HTTP/1.1\r\n\r\n"));
    // A refused connection closes without answering, even though a whole request was sent.
    EXPECT_TRUE(wire.ends_silently());
  }
  EXPECT_EQ(calls.load(), 0);
  auto seen = owner.get_future();
  ASSERT_EQ(seen.wait_for(kPatience), std::future_status::ready);
  // The test process owns both ends, so the peer's owner is this process's uid.
  EXPECT_EQ(seen.get(), ::getuid());
  // admit is read anew for each connection, so the next one is served.
  admit = true;
  Wire wire(server->port());
  ASSERT_TRUE(wire.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(wire.reply());
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, ConnectionsAreServedConcurrently) {
  std::promise<void> fast_answered;
  auto answered = fast_answered.get_future().share();
  std::atomic<bool> slow_saw_it{false};
  auto server = start([&](const ServerRequest& r) {
    // The slow handler waits until the fast reply has been read; if connections were served one at
    // a time, the fast request would queue behind it and slow_saw_it would end false after
    // kPatience.
    if (r.path == "/slow") slow_saw_it = answered.wait_for(kPatience) == std::future_status::ready;
    return echo(r);
  });
  ASSERT_TRUE(server);
  Wire slow(server->port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\n\r\n"));
  Wire fast(server->port());
  ASSERT_TRUE(fast.send("GET /fast HTTP/1.1\r\n\r\n"));
  auto f = fast.reply();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header("X-Path"), "/fast");
  fast_answered.set_value();
  auto s = slow.reply();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->header("X-Path"), "/slow");
  EXPECT_TRUE(slow_saw_it);
}

TEST(HttpServer, AfterWriteFollowsTheClientsReadingOfTheReply) {
  std::promise<void> client_read;
  auto read_done = client_read.get_future().share();
  std::promise<bool> after;
  auto server = start([&](const ServerRequest&) {
    ServerResponse r;
    r.body = "bye";
    // read_done is copied into after_write, which waits for the client to have read the reply; it
    // can only be true if the whole reply was written before after_write started.
    r.after_write = [&, read_done] { after.set_value(read_done.wait_for(kPatience) == std::future_status::ready); };
    return r;
  });
  ASSERT_TRUE(server);
  Wire wire(server->port());
  ASSERT_TRUE(wire.send("POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  auto r = wire.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "bye");
  client_read.set_value();
  auto ran = after.get_future();
  ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(ran.get()) << "after_write ran before the reply could be read";
}

TEST(HttpServer, AFailedHandlerOrStatusIsAnInternalError) {
  auto server = start([](const ServerRequest& r) -> ServerResponse {
    if (r.path == "/throw") throw std::runtime_error("boom");
    ServerResponse out;
    // 42 is outside 200 to 999, so the server answers 500 as for a throwing handler.
    out.status = 42;
    return out;
  });
  ASSERT_TRUE(server);
  for (std::string path : {"/throw", "/status"}) {
    SCOPED_TRACE(path);
    Wire wire(server->port());
    ASSERT_TRUE(wire.send("GET " + path + " HTTP/1.1\r\n\r\n"));
    auto r = wire.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(wire.ends_silently());
  }
}

TEST(HttpServer, AReplyTheClientDoesNotReadEndsAtTheWriteTimeOut) {
  std::promise<void> after;
  ServerOptions options;
  options.write_timeout = 100ms;
  auto server = start(
      [&](const ServerRequest&) {
        ServerResponse r;
        // 32 MiB, so the write blocks once the buffers fill because the client never reads.
        r.body = std::string(32 << 20, 'x');  // more than the socket buffers take
        r.after_write = [&] { after.set_value(); };
        return r;
      },
      options);
  ASSERT_TRUE(server);
  Wire wire(server->port());
  ASSERT_TRUE(wire.send("GET / HTTP/1.1\r\n\r\n"));
  // after_write still runs when the write times out.
  EXPECT_EQ(after.get_future().wait_for(kPatience), std::future_status::ready);
  // ends() rather than reply(): the reply arrives cut short, so only the close is checked.
  EXPECT_TRUE(wire.ends());
}

TEST(HttpServer, CloseEndsIdleConnectionsAndDropsRunningReplies) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> after_ran{false};
  ServerOptions options;
  // Ten minutes, so the idle connections below can only end because of close().
  options.read_header_timeout = std::chrono::minutes(10);
  auto server = start(
      [&](const ServerRequest& r) {
        ServerResponse out;
        if (r.path == "/block") {
          entered.set_value();
          released.wait();
          out.after_write = [&] { after_ran = true; };
        }
        return out;
      },
      options);
  ASSERT_TRUE(server);
  // Three states at close(): idle never sent anything, kept was served and waits, busy has a
  // handler blocked.
  Wire idle(server->port());
  Wire kept(server->port());
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(kept.reply());
  Wire busy(server->port());
  ASSERT_TRUE(busy.send("GET /block HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

  // On a thread of its own, because close() joins busy's thread, which waits for release.
  std::thread closer([&] { server->close(); });
  // The running handler's connection is shut down at once; its reply, once
  // the handler lets go, is dropped.
  EXPECT_TRUE(busy.ends_silently());
  EXPECT_TRUE(idle.ends_silently());
  EXPECT_TRUE(kept.ends_silently());
  // Released only after all three connections ended, so close() itself must have shut them down.
  release.set_value();
  closer.join();
  // after_write still runs for a reply that close() dropped.
  EXPECT_TRUE(after_ran);
  // A second close() does nothing, and reset() runs the destructor, which calls close() a third
  // time.
  server->close();  // again: nothing to do
  server.reset();
}

TEST(HttpServer, ServesNetClient) {
  std::atomic<int> connections{0};
  ServerOptions options;
  options.admit = [&](const TcpConnection&) {
    ++connections;
    return true;
  };
  Router router;
  router.handle("GET", "/status", [](const ServerRequest& r) {
    ServerResponse out;
    out.headers = {{"Content-Type", "application/json"}};
    // Looked up in lower case while the client sends "Authorization", showing the lookup ignores
    // case.
    out.body = "{\"auth\":\"" + r.header("authorization").value_or("") + "\"}";
    return out;
  });
  router.handle("POST", "/stop", [](const ServerRequest& r) {
    ServerResponse out;
    out.body = "stopping " + r.body;
    return out;
  });
  auto server = start(router.handler(), options);
  ASSERT_TRUE(server);
  Client client(ProxySettings{});
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  // Reads the body until it ends or a read fails.
  const auto body_of = [](Response& r) {
    std::string s;
    char buf[4096];
    for (;;) {
      auto n = r.body->read(buf);
      if (!n || *n == 0) break;
      s.append(buf, *n);
    }
    return s;
  };
  Context ctx = Context::background().with_timeout(kPatience);
  auto status =
      client.send(ctx, {.method = "GET", .url = base + "/status", .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->header("Content-Type"), "application/json");
  EXPECT_EQ(body_of(*status), "{\"auth\":\"Bearer t\"}");
  auto stop = client.send(ctx, {.method = "POST", .url = base + "/stop", .body = "now"});
  ASSERT_TRUE(stop.has_value()) << stop.error().text();
  EXPECT_EQ(body_of(*stop), "stopping now");
  // GET on a POST-only path gets the router's own 405, with Allow naming POST.
  auto missing = client.send(ctx, {.method = "GET", .url = base + "/stop"});
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_EQ(missing->status, 405);
  EXPECT_EQ(missing->header("Allow"), "POST");
  EXPECT_EQ(body_of(*missing), "Method Not Allowed\n");
  // The client kept its connection between the requests.
  EXPECT_EQ(connections.load(), 1);
}

// ---- the peer's owner ----

TEST(LoopbackPeerUid, NamesTheOwnerOfTheOtherEnd) {
  auto l = TcpListener::listen_loopback(0);
  ASSERT_TRUE(l.has_value()) << l.error().text();
  auto& listener = **l;
  Context ctx = Context::background().with_timeout(kPatience);
  {
    auto client = dial_loopback(ctx, listener.port());
    ASSERT_TRUE(client.has_value());
    auto accepted = listener.accept(ctx);
    ASSERT_TRUE(accepted.has_value());
    // Both ends are this process's sockets, so each side's peer has this process's uid.
    EXPECT_EQ(loopback_peer_uid(**accepted), ::getuid());
    EXPECT_EQ(loopback_peer_uid(**client), ::getuid());
  }
  {
    // An IPv6 socket reaching the IPv4 listener at its mapped address.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      TcpConnection v6(fd);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(listener.port()));
      ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr), 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        auto accepted = listener.accept(ctx);
        ASSERT_TRUE(accepted.has_value());
        EXPECT_EQ(loopback_peer_uid(**accepted), ::getuid());
      }
    }
  }

  // setuid to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "running a peer as another user needs root";
  const auto port = static_cast<std::uint16_t>(listener.port());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    char b;
    // Blocks reading, which keeps the connection open while the parent looks it up, and returns
    // once the parent closes its end.
    while (::read(fd, &b, 1) > 0) {
    }
    ::_exit(0);  // once the parent has closed its end
  }
  auto accepted = listener.accept(ctx);
  std::optional<uid_t> uid;
  if (accepted) uid = loopback_peer_uid(**accepted);
  if (accepted) {
    accepted->reset();  // closes our end, which ends the child
  } else {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit code 0 only if the child changed user, connected, and saw the parent's close.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(uid, 65534u);
}

}  // namespace
}  // namespace vorn::net
