/*
 * Tests of the bridge against a fake service, each driving bridge_proxy_websocket or bridge_proxy
 * over a real loopback TCP pair. They check how each way a bridge ends shows in the diagnostics
 * (the target status, the last error's text and its time) and that query values of the address are
 * redacted. They also check that a mebibyte each way arrives exactly, over plain and over TLS
 * WebSockets, with the counters matching. Further tests cover cancelling a live bridge or a
 * stalled dial, and a computer that stops reading holding back the local writer. The last ones
 * cover trimming, RFC 3339 times and which remote errors count as orderly.
 */
#include "internal/command/proxy/proxy_bridge.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "fake_service/fake_service.hpp"
#include "fake_service/test_pki.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;

// Deterministic for a given seed, so the two directions differ but repeat on every run; each byte
// is the low byte of one generator output.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// A local connection as an accepted one: the test holds the client's end, the
// bridge gets the accepted end, which it never closes.
struct LocalPair {
  // Listens on port 0 to get a free port, then dials and accepts, giving both ends of one
  // connection.
  LocalPair() {
    listener = net::TcpListener::listen_loopback(0).value();
    mine = net::dial_loopback(Context::background(), listener->port()).value();
    theirs = listener->accept(Context::background()).value();
  }
  std::unique_ptr<net::TcpListener> listener;
  std::unique_ptr<net::TcpConnection> mine, theirs;
};

class Bridge : public ::testing::Test {
 protected:
  std::string url(const fake::FakeService& f, std::string_view path) {
    std::string base = f.base_url();
    // Replaces the scheme of the fake's base URL, keeping everything from the colon on: https
    // becomes wss and anything else becomes ws. The path is appended after that.
    return (base.starts_with("https") ? "wss" : "ws") + base.substr(base.find(':')) + std::string(path);
  }

  // Runs the bridge on a thread of its own, as a proxy's handler would.
  void start(std::string address, const Context& ctx = Context::background()) {
    // address and ctx are captured by value, so the thread keeps its own copies after start
    // returns.
    runner = std::thread([this, address, ctx] { bridge_proxy_websocket(ctx, address, *local.theirs, diag, options); });
  }
  void finish() {
    if (runner.joinable()) runner.join();
  }
  // Joins any bridge still running, since destroying a joinable std::thread would terminate the
  // program.
  void TearDown() override { finish(); }

  fake::FakeService fake;
  LocalPair local;
  ProxyDiagnostics diag;
  ProxyBridgeOptions options;
  std::thread runner;
};

// Each case routes either a WebSocket script or a plain reply that refuses the upgrade. It then
// runs one bridge on its own pair and diagnostics and checks the status, the last error and the
// error's time format.
TEST_F(Bridge, HowEachEndIsRecorded) {
  // A line feed and two spaces, 4090 x's, two spaces and a tab, then 5904 y's: 10000 bytes in all.
  // Only the x's are expected in the message, which fits a body cut after its first 4096 bytes and
  // trimmed at both ends.
  const std::string long_body = "\n  " + std::string(4090, 'x') + "  \t" + std::string(10000 - 4096, 'y');
  ASSERT_EQ(long_body.size(), 10000u);
  struct Case {
    std::string name;
    std::string path;
    std::function<void(fake::WebSocketPeer&)> script;  // none: a plain route refuses the upgrade
    fake::Reply refusal;
    bool close_local;
    std::string status, error;
  };
  // Reads until the connection has ended, so only the local side closing ends this bridge.
  const auto waits = [](fake::WebSocketPeer& p) {
    while (!p.ended()) p.receive(10s);
  };
  const std::vector<Case> cases = {
      {"the local side closes", "/ws/a", waits, {}, true, "passed", ""},
      {"the computer closes normally", "/ws/b", [](fake::WebSocketPeer& p) { p.close(1000); }, {}, false, "passed",
       ""},
      {"the computer closes with 1011", "/ws/c", [](fake::WebSocketPeer& p) { p.close(1011, "internal"); }, {}, false,
       "failed", "WebSocket bridge failed: websocket: close 1011: internal"},
      {"the computer's connection is cut", "/ws/d", [](fake::WebSocketPeer& p) { p.cut(); }, {}, false, "failed",
       "WebSocket bridge failed: websocket: read: unexpected EOF"},
      {"a refusal with a blank body", "/refused/a", nullptr, fake::Reply::json(403, " \r\n\t "), false, "failed",
       "WebSocket bridge failed: websocket: bad handshake (HTTP 403)"},
      // The fake's refusal is a 403, but its head is beyond what the client reads:
      // no status is known, and none is made up.
      {"a refusal whose head cannot be read", "/refused/d", nullptr,
       fake::Reply{.status = 403, .headers = {{"X-Padding", std::string(64 * 1024, 'p')}}}, false, "failed",
       "WebSocket bridge failed: websocket: handshake: header limit exceeded"},
      {"a refusal with a long body", "/refused/b", nullptr, fake::Reply::json(403, long_body), false, "failed",
       "WebSocket bridge failed: websocket: bad handshake (HTTP 403): " + std::string(4090, 'x')},
      {"query values in the message", "/refused/c?ticket=a%2Fb+c&plain=secret&empty=&flag", nullptr,
       fake::Reply::json(403, "a%2Fb+c a/b c secret flag ticket empty"), false, "failed",
       "WebSocket bridge failed: websocket: bad handshake (HTTP 403): [REDACTED] [REDACTED] [REDACTED] flag ticket "
       "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake routes on the path without its query, while the bridge still sends the full target.
    const std::string route = c.path.substr(0, c.path.find('?'));
    if (c.script) {
      fake.route_websocket(route, c.script);
    } else {
      fake.route("GET", route, c.refusal);
    }
    LocalPair pair;
    ProxyDiagnostics d;
    std::thread bridge([&] { bridge_proxy_websocket(Context::background(), url(fake, c.path), *pair.theirs, d); });
    if (c.close_local) {
      // Waits until the upgrade request has reached the fake before closing the local end.
      ASSERT_TRUE(fake.wait_for("GET", route, 5s));
      pair.mine.reset();
    }
    bridge.join();
    EXPECT_EQ(d.target_status(), c.status);
    auto last = d.last_error();
    EXPECT_EQ(last.message, c.error);
    if (!c.error.empty()) {
      // The regex allows a fraction of up to nine digits whose last digit is not zero, matching
      // the stripping that rfc3339_nano does.
      EXPECT_TRUE(std::regex_match(last.at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
          << last.at;
    }
    // The local connection is the caller's: still open after the bridge.
    if (pair.mine) {
      // A write on the accepted end after the bridge returned shows that the bridge left it open.
      EXPECT_TRUE(pair.theirs->write(Context::background(), "still mine").has_value());
    }
  }
}

// A later success turns the status to "passed" but leaves the earlier message and time untouched.
TEST_F(Bridge, ASuccessAfterAFailurePassesAndKeepsTheLastError) {
  fake.route("GET", "/refused", fake::Reply::json(403, "no"));
  fake.route_websocket("/ws", [](fake::WebSocketPeer& p) { p.close(1000); });
  bridge_proxy_websocket(Context::background(), url(fake, "/refused"), *local.theirs, diag);
  const auto first = diag.last_error();
  EXPECT_EQ(first.message, "WebSocket bridge failed: websocket: bad handshake (HTTP 403): no");
  LocalPair second;
  bridge_proxy_websocket(Context::background(), url(fake, "/ws"), *second.theirs, diag);
  EXPECT_EQ(diag.target_status(), "passed");
  EXPECT_EQ(diag.last_error().message, first.message);
  EXPECT_EQ(diag.last_error().at, first.at);
}

// A mebibyte of random bytes each way in many small writes arrives byte for
// byte, and the counters see every byte.
void copy_both_ways(fake::FakeService& fake, const std::string& address, const ProxyBridgeOptions& options) {
  // Each side sends a mebibyte in pieces of random size: 1 to 3000 bytes from the fake, 1 to 2000
  // from the local writer. Messages and reads therefore do not line up.
  constexpr std::size_t kSize = 1 << 20;
  const std::string up = random_bytes(kSize, 1), down = random_bytes(kSize, 2);
  std::string arrived_remote;
  fake.route_websocket("/ws", [&](fake::WebSocketPeer& peer) {
    // The fake sends on a thread of its own while its script receives, so neither direction waits
    // on the other.
    std::thread sender([&] {
      std::mt19937 gen(3);
      for (std::size_t at = 0; at < kSize;) {
        std::size_t n = std::min<std::size_t>(1 + gen() % 3000, kSize - at);
        peer.send_binary(down.substr(at, n));
        at += n;
      }
    });
    // Stops once a mebibyte has arrived or a receive comes back empty. It then closes with 1000,
    // an orderly end that the bridge does not record.
    while (arrived_remote.size() < kSize) {
      auto m = peer.receive(10s);
      if (!m) break;
      arrived_remote += m->data;
    }
    sender.join();
    peer.close(1000);
  });

  LocalPair local;
  ProxyDiagnostics diag;
  std::thread bridge([&] { bridge_proxy_websocket(Context::background(), address, *local.theirs, diag, options); });
  std::thread writer([&] {
    std::mt19937 gen(4);
    for (std::size_t at = 0; at < kSize;) {
      std::size_t n = std::min<std::size_t>(1 + gen() % 2000, kSize - at);
      ASSERT_TRUE(local.mine->write(Context::background(), std::string_view(up).substr(at, n)).has_value());
      at += n;
    }
  });
  std::string arrived_local;
  std::vector<char> buf(65536);
  // The bridge never closes the local end, so this loop finishes by collecting all of down.
  while (arrived_local.size() < kSize) {
    auto n = local.mine->read(Context::background(), buf);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    if (*n == 0) break;
    arrived_local.append(buf.data(), *n);
  }
  writer.join();
  bridge.join();
  EXPECT_TRUE(arrived_local == down) << arrived_local.size();
  EXPECT_TRUE(arrived_remote == up) << arrived_remote.size();
  // Both counters must equal exactly one mebibyte: every byte passes through a hook, and none is
  // counted twice.
  EXPECT_EQ(diag.bytes_to_vm.load(), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(diag.bytes_from_vm.load(), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(diag.target_status(), "passed");
  EXPECT_EQ(diag.last_error().message, "");
}

TEST_F(Bridge, CopiesAMebibyteEachWayExactly) { copy_both_ways(fake, url(fake, "/ws"), options); }

TEST(BridgeTls, CopiesAMebibyteEachWayExactlyOverTls) {
  auto certs = fake::make_test_certificates({"localhost"}, {"127.0.0.1"});
  auto dir = std::filesystem::temp_directory_path() / ("vorn-bridge-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream((dir / "ca.pem").string()) << certs.ca_pem;
  fake::FakeService secure{fake::Options{.tls = fake::TlsIdentity{certs.cert_pem, certs.key_pem}}};
  net::WebSocket::Options ws{.ca_file = (dir / "ca.pem").string()};
  ProxyBridgeOptions options{.websocket = &ws};
  copy_both_ways(secure, "wss://127.0.0.1:" + std::to_string(secure.port()) + "/ws", options);
  std::filesystem::remove_all(dir);
}

// First a bridge that is already copying is cancelled. Then a dial whose reply head is held back
// is cancelled.
TEST_F(Bridge, TheEndOfTheContextEndsABridgeAndAStalledDialWithoutAFailureOfTheComputer) {
  fake.route_websocket("/ws", [](fake::WebSocketPeer& p) {
    p.send_binary("!");
    while (!p.ended()) p.receive(10s);
  });
  Context ctx = Context::background().with_cancel();
  start(url(fake, "/ws"), ctx);
  char first[1];
  // One byte from the fake proves the bridge is copying before the cancel.
  auto bridged = local.mine->read(Context::background(), first);  // the bridge is copying
  ASSERT_TRUE(bridged.has_value() && *bridged == 1u);
  ctx.cancel();
  finish();
  // A cancel while copying records nothing.
  EXPECT_EQ(diag.last_error().message, "");

  fake::Reply stalled;
  // The 600-second delay of the reply head keeps the handshake pending until the cancel.
  stalled.header_delay = 600s;
  fake.route("GET", "/stalled", stalled);
  Context dial_ctx = Context::background().with_cancel();
  LocalPair pair;
  std::thread bridge([&] { bridge_proxy_websocket(dial_ctx, url(fake, "/stalled"), *pair.theirs, diag); });
  ASSERT_TRUE(fake.wait_for("GET", "/stalled", 5s));
  dial_ctx.cancel();
  bridge.join();
  // A cancelled dial fails in WebSocket::dial and is recorded with the context's text, unlike a
  // cancel while copying.
  EXPECT_EQ(diag.last_error().message, "WebSocket bridge failed: context canceled");
}

// Nothing piles up in between when the computer stops reading: the local
// sender is held back once the sockets on the way are full.
TEST_F(Bridge, AComputerThatStopsReadingHoldsBackTheLocalSender) {
  // Until the script, on a thread of its own, has stopped the reading, the
  // fake would go on taking what the sender writes.
  std::promise<void> stopped;
  auto reading_stopped = stopped.get_future();
  fake.route_websocket("/ws", [&stopped](fake::WebSocketPeer& p) {
    p.stop_reading();
    stopped.set_value();
    // What was read before the stop is taken; then, reading no more (so the
    // client's going cannot be seen), a wait that outlasts the sender's ends
    // the script and the connection with it.
    while (p.receive(5s)) {
    }
  });
  Context ctx = Context::background().with_cancel();
  start(url(fake, "/ws"), ctx);
  // Writing starts only once the fake has stopped reading; otherwise it would go on absorbing what
  // the sender writes.
  ASSERT_EQ(reading_stopped.wait_for(5s), std::future_status::ready);
  // Writes 1 MiB chunks, up to 256 MiB, all under one 2-second deadline. Once the sockets on the
  // way are full, a write fails and the loop stops.
  const std::string chunk(1 << 20, 'x');
  const Context writing = Context::background().with_timeout(2s);
  std::size_t written = 0;
  while (written < (256u << 20)) {
    if (!local.mine->write(writing, chunk)) break;
    written += chunk.size();
  }
  // Less than 64 MiB written, and less than 64 MiB counted toward the computer, shows the bridge
  // stops taking from the local side once the computer's side backs up.
  EXPECT_LT(written, 64u << 20);
  EXPECT_LT(diag.bytes_to_vm.load(), std::int64_t{64} << 20);
  ctx.cancel();
  finish();
  // Cancelling a held-back bridge records no failure either.
  EXPECT_EQ(diag.last_error().message, "");
}

// Adds an API client that takes the key vk_test from the environment and finds no configuration
// file.
class BridgeProxy : public Bridge {
 protected:
  api::Client client() {
    Env env{{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"VORN_API_KEY", "vk_test"}};
    return api::Client::make(env, fake.base_url()).value();
  }
};

// A 503 ticket reply fails with its detail in the message. The connection is still counted,
// released and closed, so the client's read returns 0.
TEST_F(BridgeProxy, CountsEveryConnectionAndClosesItEvenWhenTheTicketFails) {
  fake.route("POST", "/api/computers/box/proxy-ticket", fake::Reply::json(503, R"({"detail":"warming up"})"));
  bridge_proxy(Context::background(), client(), "box", 8080, std::move(local.theirs), diag);
  EXPECT_EQ(diag.total_connections.load(), 1);
  EXPECT_EQ(diag.active_connections.load(), 0);
  EXPECT_EQ(diag.target_status(), "failed");
  EXPECT_EQ(diag.last_error().message, "Proxy ticket request failed: warming up");
  char buf[8];
  auto end = local.mine->read(Context::background(), buf);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
}

// The ticket request carries the API key, while the upgrade request to the ticket's URL carries no
// Authorization header.
TEST_F(BridgeProxy, DialsTheTicketWithoutTheCredential) {
  fake.route("POST", "/api/computers/box/proxy-ticket",
             fake::Reply::json(200, R"({"ws_url":"/proxy/ws?ticket=t1","expires_at":"2030-01-01T00:00:00Z"})"));
  fake.route_websocket("/proxy/ws", [](fake::WebSocketPeer& p) {
    p.send_binary("hello");
    p.close(1000);
  });
  std::thread bridge([&] { bridge_proxy(Context::background(), client(), "box", 8080, std::move(local.theirs), diag); });
  std::string got;
  char buf[64];
  for (;;) {
    auto n = local.mine->read(Context::background(), buf);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  bridge.join();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(diag.total_connections.load(), 1);
  EXPECT_EQ(diag.active_connections.load(), 0);
  EXPECT_EQ(diag.target_status(), "passed");
  auto sent = fake.requests();
  // Exactly two requests reach the fake: the ticket request and the WebSocket upgrade.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer vk_test");
  EXPECT_EQ(sent[1].target, "/proxy/ws?ticket=t1");
  EXPECT_FALSE(sent[1].header("Authorization").has_value());
}

TEST(ProxyDiagnosticsText, TrimsExactlyTheFourBlanksAndWritesNanosecondTimes) {
  // \v and \f survive because only the four blanks are trimmed, and the inner space stays.
  EXPECT_EQ(bytes_trim_space(" \t\r\n body \v\f \n"), "body \v\f");
  EXPECT_EQ(bytes_trim_space(" \r\n\t"), "");
  using namespace std::chrono;
  const auto t = sys_days(year{2030} / 1 / 2) + 3h + 4min + 5s;
  EXPECT_EQ(rfc3339_nano(t), "2030-01-02T03:04:05Z");
  // 120 ms is printed as ".12", and 7 ns keeps all nine digits.
  EXPECT_EQ(rfc3339_nano(t + 120ms), "2030-01-02T03:04:05.12Z");
  EXPECT_EQ(rfc3339_nano(t + 7ns), "2030-01-02T03:04:05.000000007Z");
}

// Only a close with code 1000 and a write after close (even wrapped) are orderly; a 1001 close and
// an unexpected EOF are not.
TEST(ProxyRemoteErrors, OnlyAnOrderlyEndIsExpected) {
  EXPECT_FALSE(unexpected_proxy_remote_error(vorn::Error::with(net::CloseFrame{1000, ""}, "websocket: close 1000")));
  EXPECT_FALSE(unexpected_proxy_remote_error(vorn::Error::wrap(
      "send", vorn::Error::with(net::WriteAfterClose{}, "websocket: close sent"))));
  EXPECT_TRUE(unexpected_proxy_remote_error(vorn::Error::with(net::CloseFrame{1001, ""}, "websocket: close 1001")));
  EXPECT_TRUE(unexpected_proxy_remote_error(vorn::Error("websocket: read: unexpected EOF")));
}

}  // namespace
}  // namespace vorn::command
