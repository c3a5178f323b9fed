// proxy_bridge: bytes through one bridged connection, against the same bytes
// over a plain loopback TCP connection, in one run.
//
//   build/bench/proxy_bridge [MiB] [round trips]
//
// The far end is the fake service's proxy ticket (the demo computer's, as
// vorn-fake-service serves it), whose WebSocket forwards to a TCP sink or echo
// server on 127.0.0.1 here. The path measured is the whole of it: local TCP, the
// bridge's splice on vorn's I/O thread, the WebSocket, the fake's side of it and
// its TCP forward; the fake runs in this process, on threads of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/demo_proxy.hpp"
#include "fake_service/fake_service.hpp"
#include "internal/api/api.hpp"
#include "internal/command/proxy/proxy_bridge.hpp"
#include "internal/command/proxy/proxy_ticket.hpp"
#include "platform/net/tcp.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

// A loopback server that discards what it reads (and counts it) or echoes it.
class Server {
 public:
  explicit Server(bool echo) : echo_(echo) {
    listener_ = net::TcpListener::listen_loopback(0).value();
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept(Context::background());
        if (!c) return;
        std::shared_ptr<net::TcpConnection> conn = std::move(*c);
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        servers_.emplace_back([this, conn] { serve(*conn); });
      }
    });
  }
  ~Server() {
    listener_->shutdown();
    thread_.join();
    for (auto& c : conns_) c->shutdown();
    for (auto& t : servers_) t.join();
  }
  int port() const { return listener_->port(); }

  // Blocks until `n` bytes have arrived since the last reset.
  void wait_for(std::uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_ >= n; });
  }
  void reset() {
    std::lock_guard lock(mu_);
    received_ = 0;
  }

 private:
  void serve(net::TcpConnection& c) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto n = c.read(Context::background(), buf);
      if (!n || *n == 0) return;
      if (echo_) {
        if (!c.write(Context::background(), std::string_view(buf.data(), *n))) return;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        received_ += *n;
      }
      cv_.notify_all();
    }
  }

  bool echo_;
  std::unique_ptr<net::TcpListener> listener_;
  std::thread thread_;
  std::vector<std::shared_ptr<net::TcpConnection>> conns_;
  std::vector<std::thread> servers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t received_ = 0;
};

// A connection to the server's port, straight or through one bridge.
struct Path {
  std::unique_ptr<net::TcpConnection> conn;
  std::unique_ptr<net::TcpListener> listener;
  std::unique_ptr<net::TcpConnection> bridged;
  std::thread bridge;
  command::ProxyDiagnostics diagnostics;

  ~Path() {
    conn.reset();
    if (bridge.joinable()) bridge.join();
  }
};

std::unique_ptr<Path> direct(int port) {
  auto p = std::make_unique<Path>();
  p->conn = net::dial_loopback(Context::background(), port).value();
  return p;
}

std::unique_ptr<Path> bridged(const api::Client& client, int port) {
  auto p = std::make_unique<Path>();
  auto ticket = command::create_proxy_ticket(Context::background(), client, "demo", port);
  if (!ticket) {
    std::fprintf(stderr, "ticket: %s\n", ticket.error().text().c_str());
    std::exit(1);
  }
  p->listener = net::TcpListener::listen_loopback(0).value();
  p->conn = net::dial_loopback(Context::background(), p->listener->port()).value();
  p->bridged = p->listener->accept(Context::background()).value();
  p->bridge = std::thread([p = p.get(), address = ticket->address] {
    command::bridge_proxy_websocket(Context::background(), address, *p->bridged, p->diagnostics);
  });
  return p;
}

double throughput(Path& path, Server& sink, std::uint64_t bytes) {
  sink.reset();
  const std::string chunk(1 << 16, 'x');
  const auto start = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (!path.conn->write(Context::background(), chunk)) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
  }
  sink.wait_for(bytes);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(bytes) * 8 / secs / 1e9;
}

struct Latency {
  double median_us, p99_us;
};

Latency ping_pong(Path& path, int rounds) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  char b = 'p';
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!path.conn->write(Context::background(), std::string_view(&b, 1))) std::exit(1);
    auto n = path.conn->read(Context::background(), std::span<char>(&b, 1));
    if (!n || *n != 1) std::exit(1);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5000;
  const std::uint64_t bytes = mib << 20;

  fake::FakeService service;
  fake::serve_demo_proxy(service, {.api_key = "vk_bench"});
  Env env{{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"VORN_API_KEY", "vk_bench"}};
  auto client = api::Client::make(env, service.base_url()).value();

  Server sink(false), echo(true);
  {
    auto raw = direct(sink.port());
    auto through = bridged(client, sink.port());
    (void)throughput(*through, sink, 16 << 20);  // warm-up
    const double raw_gbit = throughput(*raw, sink, bytes);
    const double bridge_gbit = throughput(*through, sink, bytes);
    std::printf("throughput  %llu MiB  raw %.2f Gbit/s  bridged %.2f Gbit/s  (%.0f%% of raw)\n",
                static_cast<unsigned long long>(mib), raw_gbit, bridge_gbit, 100 * bridge_gbit / raw_gbit);
  }
  {
    auto raw = direct(echo.port());
    auto through = bridged(client, echo.port());
    (void)ping_pong(*through, 100);
    const Latency r = ping_pong(*raw, rounds);
    const Latency b = ping_pong(*through, rounds);
    std::printf("ping-pong   %d rounds  raw median %.1f us p99 %.1f us  bridged median %.1f us p99 %.1f us  "
                "(adds %.1f us at the median)\n",
                rounds, r.median_us, r.p99_us, b.median_us, b.p99_us, b.median_us - r.median_us);
  }
  return 0;
}
