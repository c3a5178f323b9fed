/*
 * Lets clients reach a TCP port of one computer slug through a WebSocket. A POST to proxy-ticket
 * checks the bearer key, reads a port from the JSON body and issues a random 60-second ticket
 * bound to that port. A WebSocket to proxy/ws then redeems the ticket and relays bytes both ways
 * between the socket and a loopback TCP connection to the port. Both handlers capture one shared
 * ProxyState, whose ticket map is guarded by its mutex, so a ticket must be issued before the
 * WebSocket that uses it and serves only one connection.
 */
#include "fake_service/demo_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace vorn::fake {

namespace {

using Clock = std::chrono::steady_clock;

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops until every byte is sent, retrying on EINTR; MSG_NOSIGNAL makes a closed connection return
// an error instead of raising SIGPIPE, and any error or zero-byte send returns false.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Builds 32 hex characters from 16 random bytes, high nibble first; the mutex serialises the
// shared random_device across handler threads.
std::string random_token() {
  static std::mutex mu;
  static std::random_device device;
  std::lock_guard lock(mu);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    unsigned b = device() & 0xff;
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Formats now plus the offset as UTC in the form YYYY-MM-DDTHH:MM:SSZ; gmtime_r avoids gmtime's
// shared static result.
std::string utc_in(std::chrono::seconds from_now) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Walks the &-separated pairs and returns the value of the first pair of the form key=value,
// without percent-decoding. For example, "a=1&ticket=xy" gives "xy", and "ticket=" gives an empty
// string; "ticketx=1" and a bare "ticket" do not match.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

struct ProxyState {
  DemoProxyOptions options;
  std::mutex mu;
  struct Ticket {
    int port;
    Clock::time_point expires;
  };
  std::map<std::string, Ticket> tickets;

  // With no configured key every request passes. Otherwise the header must equal "Bearer " plus
  // the key: lengths are compared first, then every byte is XORed, so the loop's time does not
  // depend on where the strings differ.
  bool authorized(const Request& r) const {
    if (options.api_key.empty()) return true;
    auto given = r.header("Authorization");
    const std::string expected = "Bearer " + options.api_key;
    if (!given || given->size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>((*given)[i] ^ expected[i]);
    return diff == 0;
  }
};

}  // namespace

// If the connect fails, the socket is closed with 1011. Otherwise a thread copies TCP data to
// binary messages, and this thread writes each received message to TCP until either side ends.
void forward_websocket_to_tcp(WebSocketPeer& peer, int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) {
    peer.close(1011, "connection refused");
    return;
  }
  // The thread captures fd and peer by reference, which is why it is joined before this function
  // returns.
  std::thread back([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      peer.send_binary(std::string(buf, static_cast<std::size_t>(n)));
    }
    // Closes with 1000 only if the WebSocket has not already ended from the other side.
    if (!peer.ended()) peer.close(1000);
  });
  while (auto m = peer.receive(std::chrono::hours(24))) {
    if (!write_all(fd, m->data)) break;
  }
  // Wakes the reader above, whichever side ended first.
  ::shutdown(fd, SHUT_RDWR);
  back.join();
  ::close(fd);
}

void serve_demo_proxy(FakeService& service, DemoProxyOptions options) {
  auto st = std::make_shared<ProxyState>();
  st->options = std::move(options);
  const std::string base = "/api/computers/" + st->options.slug;
  service.route("POST", base + "/proxy-ticket", [st, base](const Request& r) {
    if (st->options.on_request) st->options.on_request(r);
    if (!st->authorized(r)) return Reply::json(401, R"({"detail":"invalid credentials"})");
    int port = 0;
    // Takes the first "port" key and parses the number after its colon with atoi; a missing key or
    // a non-numeric value leaves 0. For example, {"port": 8080} gives 8080.
    if (auto at = r.body.find("\"port\""); at != std::string::npos) {
      auto colon = r.body.find(':', at);
      if (colon != std::string::npos) port = std::atoi(r.body.c_str() + colon + 1);
    }
    if (port < 1 || port > 65535) return Reply::json(400, R"({"detail":"port must be 1 to 65535"})");
    const std::string token = random_token();
    {
      std::lock_guard lock(st->mu);
      // The ticket's expiry uses the steady clock, while the reply reports the same 60 seconds on
      // the wall clock.
      st->tickets[token] = {port, Clock::now() + std::chrono::seconds(60)};
    }
    return Reply::json(200, R"({"ws_url":")" + base + "/proxy/ws?ticket=" + token + R"(","expires_at":")" +
                                utc_in(std::chrono::seconds(60)) + R"("})");
  });
  service.route_websocket(base + "/proxy/ws", [st](WebSocketPeer& peer) {
    if (st->options.on_request) st->options.on_request(peer.request());
    int port = 0;
    // A known ticket is erased on use even when it has expired, so a second connection with it is
    // refused.
    if (auto token = query_value(peer.request().query, "ticket")) {
      std::lock_guard lock(st->mu);
      if (auto it = st->tickets.find(*token); it != st->tickets.end()) {
        if (Clock::now() < it->second.expires) port = it->second.port;
        st->tickets.erase(it);  // good for one connection
      }
    }
    // Covers a missing, unknown or expired ticket.
    if (port == 0) {
      peer.close(1008, "invalid or expired proxy ticket");
      return;
    }
    forward_websocket_to_tcp(peer, port);
  });
}

}  // namespace vorn::fake
