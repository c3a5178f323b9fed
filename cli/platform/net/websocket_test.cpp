#include "platform/net/websocket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fake_service/fake_service.hpp"
#include "fake_service/test_pki.hpp"
#include "platform/net/test_proxy.hpp"

namespace vorn::net {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMax = 1 << 20;

std::string ws_url(const fake::FakeService& f, std::string_view path) {
  std::string base = f.base_url();
  return (base.starts_with("https") ? "wss" : "ws") + base.substr(base.find(':')) + std::string(path);
}

std::unique_ptr<WebSocket> dial_ok(const fake::FakeService& f, std::string_view path,
                                   const WebSocket::Options& options = {}) {
  auto ws = WebSocket::dial(Context::background(), ws_url(f, path), 5s, options);
  EXPECT_TRUE(ws.has_value()) << ws.error().text();
  return ws ? std::move(*ws) : nullptr;
}

TEST(WebSocket, BinaryEchoBothWaysAndTextToldApart) {
  fake::FakeService fake;
  fake.route_websocket("/echo", [](fake::WebSocketPeer& peer) {
    peer.send_text("hello");
    while (auto m = peer.receive(5s)) {
      if (m->binary) peer.send_binary(m->data);
    }
  });
  auto ws = dial_ok(fake, "/echo?ticket=t1");
  ASSERT_TRUE(ws);

  auto text = ws->read(Context::background(), kMax);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->data, "hello");

  // Bytes a text frame could not carry, an empty message, one spanning many
  // frames, and one of exactly the read limit.
  for (std::string payload :
       {std::string("\x00\xff\x01", 3), std::string(), std::string(300000, 'x'), std::string(kMax, 'y')}) {
    ASSERT_TRUE(ws->write_binary(Context::background(), payload, 5s).has_value());
    auto back = ws->read(Context::background(), kMax);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_TRUE(back->binary);
    EXPECT_EQ(back->data, payload);
  }

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/echo?ticket=t1");
  for (const char* absent : {"Authorization", "Origin", "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions",
                             "User-Agent", "Cookie"}) {
    EXPECT_FALSE(reqs[0].header(absent).has_value()) << absent;
  }
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(fake.port()));
}

TEST(WebSocket, ReadFailures) {
  struct Case {
    const char* name;
    std::function<void(fake::WebSocketPeer&)> script;
    std::size_t max;
    std::string text;
    std::optional<int> close_code;
  };
  const Case cases[] = {
      {"too big", [](fake::WebSocketPeer& p) { p.send_binary(std::string(11, 'a')); p.receive(5s); }, 10,
       "websocket: read limit exceeded", std::nullopt},
      {"close with code", [](fake::WebSocketPeer& p) { p.close(4001, "gone"); }, kMax, "websocket: close 4001: gone",
       4001},
      {"close without code", [](fake::WebSocketPeer& p) { p.close(1000); }, kMax, "websocket: close 1000", 1000},
      {"cut", [](fake::WebSocketPeer& p) { p.cut(); }, kMax, "websocket: read: unexpected EOF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService fake;
    fake.route_websocket("/ws", c.script);
    auto ws = dial_ok(fake, "/ws");
    ASSERT_TRUE(ws);
    auto r = ws->read(Context::background(), c.max);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
    auto* frame = r.error().find<CloseFrame>();
    ASSERT_EQ(frame != nullptr, c.close_code.has_value());
    if (frame) {
      EXPECT_EQ(frame->code, *c.close_code);
    }
    EXPECT_FALSE(ws->write_binary(Context::background(), "after", 1s).has_value());
  }
}

TEST(WebSocket, AnswersPingsWhileReading) {
  fake::FakeService fake;
  std::atomic<bool> ponged{false};
  fake.route_websocket("/ws", [&](fake::WebSocketPeer& p) {
    p.ping("k1");
    p.ping();
    ponged = p.wait_pongs(2, 5s);
    p.send_binary("done");
    p.receive(5s);
  });
  auto ws = dial_ok(fake, "/ws");
  ASSERT_TRUE(ws);
  auto r = ws->read(Context::background(), kMax);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->data, "done");
  EXPECT_TRUE(ponged);
}

TEST(WebSocket, CancelEndsABlockedReadWhileAWriteGoesOn) {
  // The peer stays silent far longer than any test takes, and tells whether the
  // client went before that hold ran out: a read that ended only when the peer
  // gave up was not ended by the cancel, however long either took.
  constexpr auto kHold = 60s;
  std::promise<bool> client_went_first;
  std::atomic<bool> got_write{false};
  fake::FakeService fake;  // after what its script uses, so it stops first
  fake.route_websocket("/ws", [&](fake::WebSocketPeer& p) {
    got_write = p.receive(5s).has_value();
    p.receive(kHold);
    client_went_first.set_value(p.ended());
  });
  auto ws = dial_ok(fake, "/ws");
  ASSERT_TRUE(ws);
  auto ctx = Context::background().with_cancel();
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    reading = true;
    auto r = ws->read(ctx, kMax);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<Canceled>()) << r.error().text();
  });
  // The write proceeds alongside the pending read.
  EXPECT_TRUE(ws->write_binary(Context::background(), "x", 5s).has_value());
  for (int i = 0; i < 500 && !got_write; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(got_write);
  // Give the read time to be on the wire: a context that ends before the read
  // starts fails it without touching the connection.
  while (!reading) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  ctx.cancel();
  reader.join();
  EXPECT_TRUE(client_went_first.get_future().get()) << "the read ended only when the peer gave up";
  EXPECT_TRUE(fake.wait_open_connections(0, 5s));
}

TEST(WebSocket, WriteDeadline) {
  fake::FakeService fake;
  // The script runs on a thread of its own: until it has stopped the reading,
  // the fake would take the big message and fail the connection itself.
  std::promise<void> stopped;
  auto reading_stopped = stopped.get_future();
  fake.route_websocket("/ws", [&stopped](fake::WebSocketPeer& p) {
    p.stop_reading();
    stopped.set_value();
    p.receive(5s);
    // Held until the client gives up: leaving early would reset the connection
    // before a slow (sanitized, loaded) client reaches its deadline, and the
    // write would fail as a broken pipe instead.
    p.receive(20s);
  });
  auto ws = dial_ok(fake, "/ws");
  ASSERT_TRUE(ws);
  ASSERT_EQ(reading_stopped.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(ws->write_binary(Context::background(), "last read", 5s).has_value());
  // The message is that of the deadline, not of the peer giving up after 5 s.
  auto r = ws->write_binary(Context::background(), std::string(64 << 20, 'x'), 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "websocket: write: i/o timeout");
  EXPECT_FALSE(ws->write_binary(Context::background(), "after", 1s).has_value());
}

TEST(WebSocket, AbortEndsTheConnectionWithoutACloseFrame) {
  fake::FakeService fake;
  std::atomic<bool> saw_message{true};
  fake.route_websocket("/ws", [&](fake::WebSocketPeer& p) { saw_message = p.receive(5s).has_value(); });
  auto ws = dial_ok(fake, "/ws");
  ASSERT_TRUE(ws);
  ws->abort();
  EXPECT_FALSE(ws->read(Context::background(), kMax).has_value());
  EXPECT_TRUE(fake.wait_open_connections(0, 5s));
  EXPECT_FALSE(saw_message);
}

TEST(WebSocket, HandshakeFailureCarriesStatusAndBody) {
  fake::FakeService fake;
  fake.route("GET", "/ws", fake::Reply::json(503, R"({"detail":"busy"})"));
  auto r = WebSocket::dial(Context::background(), ws_url(fake, "/ws?ticket=secret"), 5s, {});
  ASSERT_FALSE(r.has_value());
  auto* failure = r.error().find<HandshakeFailure>();
  ASSERT_NE(failure, nullptr) << r.error().text();
  EXPECT_EQ(failure->status, 503);
  EXPECT_EQ(failure->body, R"({"detail":"busy"})");
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos);

  // Only the start of a long body is kept: it explains, it is not content.
  fake.route("GET", "/long", fake::Reply::json(403, std::string(10000, 'b')));
  auto long_body = WebSocket::dial(Context::background(), ws_url(fake, "/long"), 5s, {});
  ASSERT_FALSE(long_body.has_value());
  ASSERT_NE(long_body.error().find<HandshakeFailure>(), nullptr);
  EXPECT_EQ(long_body.error().find<HandshakeFailure>()->body, std::string(4096, 'b'));
}

// Answers every upgrade request with one scripted reply and closes the
// connection: whatever the client makes of it, nothing more is coming.
class RawUpgradePeer {
 public:
  explicit RawUpgradePeer(std::string reply) : reply_(std::move(reply)) {
    listener_ = test_support::listen_on_loopback(8, port_);
    (void)!::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawUpgradePeer() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
    ::close(listener_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Bounds only: a client that neither sends nor goes fails its own test.
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // A client that gave up on a long head closes before taking all of it.
      for (std::size_t at = 0; at < reply_.size();) {
        ssize_t n = ::send(c, reply_.data() + at, reply_.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// A refusal is told by the status the server sent. A reply that could not be
// read whole is told by what went wrong with it, and no status is made up for
// it, not even where its status line had come.
TEST(WebSocket, AnUpgradeReplyIsToldByItsStatusOnlyWhenItHasOne) {
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  struct Case {
    const char* name;
    std::string reply;
    std::string text;
    std::optional<int> refused;  // the status a HandshakeFailure carries
    std::string body;
  };
  const Case cases[] = {
      {"a field over the head limit", upgrade + "X-Padding: " + std::string(64 * 1024, 'p') + "\r\n\r\n",
       "websocket: handshake: header limit exceeded", std::nullopt, ""},
      {"a refusal over the head limit",
       "HTTP/1.1 403 Forbidden\r\nX-Padding: " + std::string(64 * 1024, 'p') + "\r\nContent-Length: 0\r\n\r\n",
       "websocket: handshake: header limit exceeded", std::nullopt, ""},
      {"a 101 cut short", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: webs",
       "websocket: handshake: partial message", std::nullopt, ""},
      {"a status line cut short", "HTTP/1.1 10", "websocket: handshake: partial message", std::nullopt, ""},
      {"nothing at all", "", "websocket: handshake: EOF", std::nullopt, ""},
      {"a 101 that is no upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",
       "websocket: handshake: the WebSocket handshake Upgrade field is missing", std::nullopt, ""},
      {"a refusal whose body is cut short", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy",
       "websocket: handshake: partial message", std::nullopt, ""},
      {"a real 500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops",
       "websocket: bad handshake (HTTP 500)", 500, "oops"},
      {"a real 403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\nno way", "websocket: bad handshake (HTTP 403)",
       403, "no way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpgradePeer peer(c.reply);
    auto r = WebSocket::dial(Context::background().with_timeout(20s), peer.url(), 20s, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
    const auto* refused = r.error().find<HandshakeFailure>();
    EXPECT_EQ(refused != nullptr, c.refused.has_value());
    if (refused != nullptr && c.refused) {
      EXPECT_EQ(refused->status, *c.refused);
      EXPECT_EQ(refused->body, c.body);
    }
  }
}

// Parts of messages as they arrive, with no limit on a message's size, and a
// write that waits as long as the peer takes.
TEST(WebSocket, PartsOfMessagesAndWritesWithoutADeadline) {
  fake::FakeService fake;
  const std::string big(3 << 20, 'z');
  fake.route_websocket("/parts", [&](fake::WebSocketPeer& peer) {
    peer.send_binary(big);
    peer.send_text("end");
    if (auto m = peer.receive(10s)) peer.send_binary(m->data);
  });
  auto ws = dial_ok(fake, "/parts");
  ASSERT_TRUE(ws);
  std::string got;
  std::vector<char> buf(4096);
  for (;;) {
    auto piece = ws->read_some(Context::background(), buf);
    ASSERT_TRUE(piece.has_value()) << piece.error().text();
    EXPECT_LE(piece->size, buf.size());
    EXPECT_TRUE(piece->binary);
    got.append(buf.data(), piece->size);
    if (piece->last) break;
  }
  EXPECT_TRUE(got == big) << got.size();
  std::string text;
  for (bool last = false; !last;) {
    auto piece = ws->read_some(Context::background(), buf);
    ASSERT_TRUE(piece.has_value()) << piece.error().text();
    EXPECT_FALSE(piece->binary);
    text.append(buf.data(), piece->size);
    last = piece->last;
  }
  EXPECT_EQ(text, "end");
  ASSERT_TRUE(ws->write_binary(Context::background(), "back").has_value());
  auto echoed = ws->read(Context::background(), kMax);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().text();
  EXPECT_EQ(echoed->data, "back");
}

TEST(WebSocket, DialFailures) {
  // The reply would come far beyond the dial's time-out (the fake stops waiting
  // once the client goes): a dial that ends before it ended by its time-out.
  constexpr auto kLate = 60s;
  fake::FakeService fake;
  fake.route("GET", "/slow", fake::Reply{.status = 101, .header_delay = kLate});
  auto start = std::chrono::steady_clock::now();
  auto slow = WebSocket::dial(Context::background(), ws_url(fake, "/slow"), 100ms, {});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().text(), "websocket: dial: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLate);

  auto ctx = Context::background().with_cancel();
  ctx.cancel();
  auto canceled = WebSocket::dial(ctx, ws_url(fake, "/slow"), 5s, {});
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().is<Canceled>());

  auto scheme = WebSocket::dial(Context::background(), "http://127.0.0.1:1/", 5s, {});
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ(scheme.error().text(), "websocket: bad scheme \"http\"");
}

TEST(WebSocket, OverTlsWithTheTestCa) {
  auto certs = fake::make_test_certificates({"localhost"}, {"127.0.0.1"});
  auto dir = std::filesystem::temp_directory_path() / ("vorn-ws-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream((dir / "ca.pem").string()) << certs.ca_pem;
  fake::FakeService fake{fake::Options{.tls = fake::TlsIdentity{certs.cert_pem, certs.key_pem}}};
  fake.route_websocket("/echo", [](fake::WebSocketPeer& p) {
    if (auto m = p.receive(5s)) p.send_binary(m->data);
    p.close(4001);
  });

  auto ws = dial_ok(fake, "/echo", WebSocket::Options{.ca_file = (dir / "ca.pem").string()});
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->write_binary(Context::background(), "secure", 5s).has_value());
  auto back = ws->read(Context::background(), kMax);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->data, "secure");
  auto closed = ws->read(Context::background(), kMax);
  ASSERT_FALSE(closed.has_value());
  ASSERT_NE(closed.error().find<CloseFrame>(), nullptr) << closed.error().text();
  EXPECT_EQ(closed.error().find<CloseFrame>()->code, 4001);

  // Without the test CA the certificate is not trusted.
  auto untrusted = WebSocket::dial(Context::background(), ws_url(fake, "/echo"), 5s, {});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().text().starts_with("tls: failed to verify certificate for 127.0.0.1"))
      << untrusted.error().text();
  std::filesystem::remove_all(dir);
}

// Both schemes tunnel with CONNECT: a forward proxy cannot relay an upgraded connection.
TEST(WebSocket, ThroughTinyproxy) {
  auto program = test_support::find_program("tinyproxy");
  if (!program) GTEST_SKIP() << "tinyproxy is not installed";
  auto certs = fake::make_test_certificates({"localhost"}, {"127.0.0.1"});
  auto dir = std::filesystem::temp_directory_path() / ("vorn-ws-proxy-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream((dir / "ca.pem").string()) << certs.ca_pem;
  auto echo = [](fake::WebSocketPeer& p) {
    if (auto m = p.receive(5s)) p.send_binary(m->data);
    p.receive(5s);
  };
  fake::FakeService plain;
  fake::FakeService secure{fake::Options{.tls = fake::TlsIdentity{certs.cert_pem, certs.key_pem}}};
  plain.route_websocket("/echo", echo);
  secure.route_websocket("/echo", echo);
  test_support::Tinyproxy proxy(*program, dir, {plain.port(), secure.port()});
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start; see " << (dir / "tinyproxy.log");

  std::string proxy_url = "http://vorn:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  WebSocket::Options through{
      .proxies = {proxy_url, proxy_url, ""}, .ca_file = (dir / "ca.pem").string(), .proxy_loopback_for_testing = true};
  for (const fake::FakeService* f : {&plain, &secure}) {
    SCOPED_TRACE(f->base_url());
    auto ws = dial_ok(*f, "/echo?ticket=t", through);
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->write_binary(Context::background(), "tunnelled", 5s).has_value());
    auto back = ws->read(Context::background(), kMax);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->data, "tunnelled");
    EXPECT_EQ(f->requests().back().target, "/echo?ticket=t");

    // Wrong credentials: the proxy refuses the tunnel (tinyproxy answers 401 rather than 407).
    auto wrong = through;
    wrong.proxies.http_proxy = wrong.proxies.https_proxy = "http://vorn:wrong@127.0.0.1:" + std::to_string(proxy.port());
    auto denied = WebSocket::dial(Context::background(), ws_url(*f, "/echo"), 5s, wrong);
    ASSERT_FALSE(denied.has_value());
    EXPECT_NE(denied.error().text().find("refused: 40"), std::string::npos) << denied.error().text();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::net
