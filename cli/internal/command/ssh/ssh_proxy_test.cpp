#include "internal/command/ssh/ssh_proxy.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "support/stranger.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;

std::string in(std::chrono::seconds from_now) {
  return rfc3339_nano(std::chrono::system_clock::now() + from_now);
}

int threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A thread that has been joined can still be listed for a moment while the
// kernel takes it down; one that was never joined stays listed.
bool threads_settle_at(int expected) {
  for (auto until = std::chrono::steady_clock::now() + 10s; threads() != expected;) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TemporaryProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ticket N names itself in its address; its expiry is the Nth of `expiries`
    // (one hour when the list runs out).
    fake.route("POST", "/api/computers/box/proxy-ticket", [this](const fake::Request&) {
      const int n = ++tickets;
      std::string expires = n <= static_cast<int>(expiries.size()) ? expiries[n - 1] : in(3600s);
      return fake::Reply::json(200, R"({"ws_url":"/proxy/ws?ticket=)" + std::to_string(n) +
                                        R"(","expires_at":")" + expires + R"("})");
    });
    fake.route_websocket("/proxy/ws", [](fake::WebSocketPeer& p) {
      while (auto m = p.receive(10s)) p.send_binary(m->data);
    });
  }

  api::Client client() {
    Env env{{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"VORN_API_KEY", "vk_test"}};
    return api::Client::make(env, fake.base_url()).value();
  }

  std::unique_ptr<TemporaryProxy> start() {
    auto p = TemporaryProxy::start(Context::background(), client(), "box", 22);
    EXPECT_TRUE(p.has_value()) << p.error().text();
    return p ? std::move(*p) : nullptr;
  }

  // One round trip through the proxy on a new connection.
  std::unique_ptr<net::TcpConnection> echo(TemporaryProxy& proxy, const std::string& text) {
    auto c = net::dial_loopback(Context::background(), proxy.port());
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->write(Context::background(), text).has_value());
    std::string got;
    char buf[256];
    while (got.size() < text.size()) {
      auto n = (*c)->read(Context::background(), buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, text);
    return std::move(*c);
  }

  std::vector<std::string> upgrades() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      if (r.path == "/proxy/ws") out.push_back(r.query);
    }
    return out;
  }

  fake::FakeService fake;
  std::atomic<int> tickets{0};
  std::vector<std::string> expiries;
};

TEST_F(TemporaryProxyTest, EveryConnectionGetsATicketOfItsOwn) {
  auto proxy = start();
  ASSERT_TRUE(proxy);
  EXPECT_GT(proxy->port(), 0);
  auto a = echo(*proxy, "first");
  auto b = echo(*proxy, "second");
  EXPECT_EQ(tickets.load(), 2);
  EXPECT_EQ(upgrades(), (std::vector<std::string>{"ticket=1", "ticket=2"}));
  EXPECT_TRUE(proxy->close().has_value());
}

// The listener is for our own ssh alone: another user of this machine who
// connects first is closed on before anything is read or asked, and the start
// ticket is still there for our connection.
TEST_F(TemporaryProxyTest, AnotherUsersConnectionIsClosedAndTakesNoTicket) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  auto proxy = start();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(testing::connect_as_stranger(proxy->port(), "hello", 15s), testing::StrangerSaw::closed);
  auto a = echo(*proxy, "ours");
  EXPECT_EQ(tickets.load(), 1);
  EXPECT_EQ(upgrades(), std::vector<std::string>{"ticket=1"});
  EXPECT_TRUE(proxy->close().has_value());
}

// The owner lookup decides before anything is read or asked: a peer of another
// user, or one whose owner cannot be found, is closed on without a bridge, and
// the start ticket is still there for the connection of ours that follows.
TEST_F(TemporaryProxyTest, APeerNotFoundToBeOursIsClosedAndTakesNoTicket) {
  struct Case {
    const char* name;
    std::optional<uid_t> owner;
  } cases[] = {{"owner not found", std::nullopt}, {"another user", ::geteuid() + 1}};
  std::size_t bridged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first connection's owner is the case's; every later one is looked up.
    auto looked_up = std::make_shared<std::atomic<int>>(0);
    auto owner = [looked_up, c](const net::TcpConnection& conn) -> std::optional<uid_t> {
      if (looked_up->fetch_add(1) == 0) return c.owner;
      return net::loopback_peer_uid(conn);
    };
    auto p = TemporaryProxy::start(Context::background(), client(), "box", 22, {}, owner);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    auto& proxy = **p;
    const int start_ticket = tickets.load();

    auto refused = net::dial_loopback(Context::background(), proxy.port());
    ASSERT_TRUE(refused.has_value());
    ASSERT_TRUE((*refused)->write(Context::background(), "hello").has_value());
    // Bounds only a proxy that neither answers nor closes.
    Context guard = Context::background().with_timeout(15s);
    char buf[64];
    auto n = (*refused)->read(guard, buf);
    EXPECT_FALSE(guard.done()) << "neither answered nor closed";
    EXPECT_TRUE(!n.has_value() || *n == 0) << "answered: " << std::string(buf, n.value_or(0));

    auto ours = echo(proxy, "ours");
    EXPECT_EQ(looked_up->load(), 2);
    EXPECT_EQ(tickets.load(), start_ticket);
    auto seen = upgrades();
    ASSERT_EQ(seen.size(), bridged + 1);
    EXPECT_EQ(seen.back(), "ticket=" + std::to_string(start_ticket));
    bridged = seen.size();
    EXPECT_TRUE(proxy.close().has_value());
  }
}

TEST_F(TemporaryProxyTest, AStartTicketAboutToExpireIsReplaced) {
  expiries = {in(2s)};
  auto proxy = start();
  ASSERT_TRUE(proxy);
  auto a = echo(*proxy, "fresh");
  EXPECT_EQ(upgrades(), std::vector<std::string>{"ticket=2"});
}

TEST_F(TemporaryProxyTest, StartFailsWithTheTicketAndLeavesNothing) {
  fake.route("POST", "/api/computers/gone/proxy-ticket", fake::Reply::json(404, R"({"detail":"computer not found"})"));
  auto p = TemporaryProxy::start(Context::background(), client(), "gone", 22);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "computer not found");
}

TEST_F(TemporaryProxyTest, CloseAfterTheListenerFailedSucceeds) {
  auto proxy = start();
  ASSERT_TRUE(proxy);
  const int port = proxy->port();
  proxy->break_listener_for_testing();
  EXPECT_TRUE(proxy->close().has_value());
  EXPECT_TRUE(proxy->close().has_value());
  EXPECT_FALSE(net::dial_loopback(Context::background(), port).has_value());
}

// A dial that never gets its reply and a ticket request that never gets its
// own: close ends both and leaves no thread of the proxy's behind.
TEST_F(TemporaryProxyTest, CloseEndsStalledDialsAndTicketRequestsAndJoinsEverything) {
  fake::Reply stalled;
  stalled.header_delay = 600s;
  fake.route("GET", "/stalled", stalled);
  // The fake outlives this body and may still be in the handler once the body
  // has seen the count it waits for: the handler owns what it touches.
  struct Tickets {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  auto stuck = std::make_shared<Tickets>();
  fake.route("POST", "/api/computers/stuck/proxy-ticket", [stuck, stalled](const fake::Request&) {
    int n;
    {
      std::lock_guard lock(stuck->mu);
      n = ++stuck->count;
    }
    stuck->cv.notify_all();
    // The warm-up's and the start's tickets come at once; later ones never do.
    if (n > 2) return stalled;
    return fake::Reply::json(200, R"({"ws_url":"/stalled?ticket=1","expires_at":")" + in(3600s) + R"("})");
  });

  // The network layer's own thread is there from the first request on.
  auto warm = create_proxy_ticket(Context::background(), client(), "stuck", 22);
  ASSERT_TRUE(warm.has_value()) << warm.error().text();
  const int before = threads();

  auto p = TemporaryProxy::start(Context::background(), client(), "stuck", 22);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  auto& proxy = **p;
  auto dialling = net::dial_loopback(Context::background(), proxy.port());
  ASSERT_TRUE(dialling.has_value());
  ASSERT_TRUE(fake.wait_for("GET", "/stalled", 10s));
  auto second = net::dial_loopback(Context::background(), proxy.port());
  ASSERT_TRUE(second.has_value());
  {
    std::unique_lock lock(stuck->mu);
    ASSERT_TRUE(stuck->cv.wait_for(lock, 10s, [&] { return stuck->count == 3; }));
  }

  EXPECT_TRUE(proxy.close().has_value());
  EXPECT_TRUE(threads_settle_at(before)) << threads() << " threads, " << before << " before";
  // Both local connections were let go.
  char buf[8];
  for (auto* c : {dialling->get(), second->get()}) {
    auto n = c->read(Context::background(), buf);
    EXPECT_TRUE(!n.has_value() || *n == 0);
  }
}

}  // namespace
}  // namespace vorn::command
