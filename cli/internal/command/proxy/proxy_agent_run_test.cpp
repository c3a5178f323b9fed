// The agent in-process against the fake service: its control endpoint, its
// stop, and what an accept failure leaves running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "fake_service/fake_service.hpp"
#include "internal/command/proxy/proxy_agent.hpp"
#include "internal/command/proxy/proxy_control.hpp"
#include "internal/command/proxy/proxy_state.hpp"
#include "platform/io/io.hpp"
#include "platform/net/http.hpp"
#include "support/process.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;

// The control token for every authorized request: 32 bytes, as the starter sends, which is above
// kProxyControlTokenMin.
const std::string kToken(32, 'k');

int free_port() { return testing::unused_port(); }

// Generous: a loaded machine under the sanitizers must not make a live agent look dead.
const ProxyTimings kPatient{.request_timeout = std::chrono::seconds(20)};

// What one control request returned. allow holds the Allow header, or "" when it is absent, so
// cases compare it directly.
struct Reply {
  int status = 0;
  std::string body;
  std::string allow;
};

// Each test runs the agent on a thread of its own against a fake service. The fake's ticket route
// hands out a WebSocket path, and its WebSocket route echoes every binary message, so a bridged
// connection gets back exactly what it sent.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.route("POST", "/api/computers/box/proxy-ticket", [](const fake::Request&) {
      return fake::Reply::json(200, R"({"ws_url":"/proxy/ws?ticket=t","expires_at":"2999-01-01T00:00:00Z"})");
    });
    // Echoes each message until a receive comes back empty, either because the peer ended or
    // because 10 seconds passed with nothing received.
    fake.route_websocket("/proxy/ws", [](fake::WebSocketPeer& p) {
      while (auto m = p.receive(10s)) p.send_binary(m->data);
    });
    // The state directory does not exist yet. ATakenPortEndsItBeforeAnyStateFile relies on this to
    // see that the agent created nothing.
    options.directory = dir.path() + "/proxies";
    options.token = kToken;
    options.computer = options.computer_id = "box";
    options.local_port = free_port();
    options.remote_port = 80;
    // The long header timeout keeps a slow, loaded machine from having a control request dropped
    // while its header is still arriving.
    settings.read_header_timeout = 20s;
  }

  void TearDown() override {
    // Cancelling ends any agent still running, so the join cannot hang when a test failed before
    // stopping it.
    ctx.cancel();
    if (runner.joinable()) runner.join();
  }

  api::Client client() {
    // HOME and XDG_CONFIG_HOME point at paths that do not exist, so no configuration file is
    // found, and the key comes from VORN_API_KEY.
    Env env{{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"VORN_API_KEY", "vk_test"}};
    return api::Client::make(env, fake.base_url()).value();
  }

  std::string state_path() const { return proxy_state_path(options.directory, options.local_port); }

  // Starts the agent and waits for its state file.
  ProxyState start() {
    // run_proxy_agent blocks until the agent ends, so it runs on runner. Its Status lands in
    // result, which finish reads only after the join.
    runner = std::thread([this] { result = run_proxy_agent(ctx, client(), options, settings); });
    // Polls for up to 1000 × 10 ms = 10 seconds. The state file appearing means the forward and
    // the control endpoint are serving.
    for (int i = 0; i < 1000; ++i) {
      if (auto s = read_proxy_state(state_path())) return *s;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the agent never wrote its state file";
    // The test is already marked failed; a default state is returned so the caller can go on.
    return {};
  }

  // Joining first orders the read of result after the agent thread's write to it.
  Status finish() {
    if (runner.joinable()) runner.join();
    return result;
  }

  // When authorization is absent, no Authorization header is sent at all, which is not the same as
  // sending an empty one.
  Reply control(const ProxyState& state, std::string method, std::string path,
                std::optional<std::string> authorization) {
    net::Request request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(state.control_port) + path;
    if (authorization) request.headers.push_back({"Authorization", *authorization});
    auto response = http.send(Context::background().with_timeout(10s), std::move(request));
    // A transport failure fails the test and returns a zeroed Reply, so the caller's comparisons
    // fail too.
    if (!response) {
      ADD_FAILURE() << response.error().text();
      return {};
    }
    Reply r;
    r.status = response->status;
    r.body = io::read_all(*response->body).value_or("");
    r.allow = response->header("Allow").value_or("");
    return r;
  }

  // Round-trips "ping" through a new local connection. When this returns, the agent has accepted
  // it, fetched a ticket and is echoing, so active_connections counts it.
  std::unique_ptr<net::TcpConnection> connect_bridged() {
    auto c = net::dial_loopback(Context::background(), options.local_port).value();
    round_trip(*c, "ping");
    return c;
  }

  // Reads until as many bytes came back as were written, because the echo may arrive split across
  // reads. Any read error or end of stream stops the helper through ASSERT_TRUE.
  static void round_trip(net::TcpConnection& c, const std::string& text) {
    ASSERT_TRUE(c.write(Context::background().with_timeout(10s), text));
    std::string got;
    char buf[256];
    while (got.size() < text.size()) {
      auto n = c.read(Context::background().with_timeout(10s), buf);
      ASSERT_TRUE(n.has_value() && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, text);
  }

  fake::FakeService fake;
  testing::TempDir dir;
  ProxyAgentOptions options;
  ProxyAgentSettings settings;
  // The agent's context; cancelling it is one of the ways run_proxy_agent ends.
  Context ctx = Context::background().with_cancel();
  std::thread runner;
  Status result;
  net::Client http{net::ProxySettings{}};
};

// Every refusal (a wrong token, a missing or malformed header, a wrong method, an unknown path)
// must leave the agent serving with every counter at zero.
TEST_F(AgentTest, TheEndpointRefusesWithoutEffect) {
  ProxyState state = start();
  const std::string bearer = "Bearer " + kToken;
  struct Case {
    std::string name, method, path;
    std::optional<std::string> authorization;
    int status;
    std::string body, allow;
  };
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
  const std::vector<Case> cases = {
      {"a wrong token of the right length", "GET", "/status", "Bearer " + std::string(32, 'x'), 401, unauthorized, ""},
      {"no header", "GET", "/status", std::nullopt, 401, unauthorized, ""},
      {"the token without Bearer", "GET", "/status", kToken, 401, unauthorized, ""},
      {"a longer token", "POST", "/stop", bearer + "x", 401, unauthorized, ""},
      {"GET /stop", "GET", "/stop", bearer, 405, "Method Not Allowed\n", "POST"},
      {"POST /status", "POST", "/status", bearer, 405, "Method Not Allowed\n", "GET"},
      {"an unknown path", "GET", "/other", bearer, 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = control(state, c.method, c.path, c.authorization);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.allow, c.allow);
  }
  // Still serving, and nothing counted.
  auto status = fetch_proxy_status(Context::background(), state, kPatient);
  ASSERT_TRUE(status.has_value());
  // "untested" with zero counts shows that no refused request reached a bridge or the diagnostics.
  EXPECT_EQ(status->target_status, "untested");
  EXPECT_EQ(status->total_connections, 0);
  EXPECT_EQ(status->active_connections, 0);
  EXPECT_EQ(status->bytes_to_vm, 0);
  EXPECT_EQ(status->bytes_from_vm, 0);
  EXPECT_EQ(status->last_error, "");
  EXPECT_TRUE(std::filesystem::exists(state_path()));
  // The raw body must lack last_error altogether, not just carry it empty, because no failure was
  // recorded. The parsed status alone cannot tell absent from empty.
  Reply raw = control(state, "GET", "/status", bearer);
  EXPECT_EQ(raw.body.find("last_error"), std::string::npos) << raw.body;
}

// The stop reply arrives before teardown. Once run_proxy_agent has returned, the bridge is closed,
// the state file is gone and the local port is free.
TEST_F(AgentTest, AStopAnswersFirstThenClosesBridgesAndRemovesTheFile) {
  ProxyState state = start();
  auto conn = connect_bridged();
  auto live = fetch_proxy_status(Context::background(), state, kPatient);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->active_connections, 1);
  // "passed" because the WebSocket dial of the one bridge succeeded.
  EXPECT_EQ(live->target_status, "passed");

  Reply r = control(state, "POST", "/stop", "Bearer " + kToken);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"stopped\":true}\n");
  // A stop request is a clean end, so the returned Status holds no error.
  EXPECT_TRUE(finish());
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  char buf[16];
  // The bridged connection must report end of stream or an error; the 10-second timeout bounds the
  // wait.
  auto n = conn->read(Context::background().with_timeout(10s), buf);
  EXPECT_TRUE(!n || *n == 0) << "the bridged connection stayed open";
  EXPECT_TRUE(port_available(options.local_port));
}

// The seam exposes the forward's listener. Shutting it down makes the next accept fail, yet the
// open bridge and the control endpoint keep working until that bridge ends.
TEST_F(AgentTest, AfterAnAcceptFailureOpenBridgesAreStillServed) {
  net::TcpListener* listener = nullptr;
  settings.on_serving = [&](net::TcpListener& l) { listener = &l; };
  ProxyState state = start();
  auto conn = connect_bridged();
  // on_serving runs once the state file is out, and start returned only after seeing that file, so
  // listener is already set here.
  ASSERT_NE(listener, nullptr);
  listener->shutdown();

  round_trip(*conn, "still there");
  EXPECT_TRUE(fetch_proxy_status(Context::background(), state, kPatient).has_value());
  EXPECT_TRUE(std::filesystem::exists(state_path()));

  conn.reset();  // the last bridge ends; then the agent goes with the listener's failure
  Status st = finish();
  // The accept failure is returned because the context never ended.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("use of closed network connection"), std::string::npos) << st.error().text();
  // The state file goes only after the last bridge has ended.
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

// With the local port already held, the bind fails and the agent returns before even creating the
// state directory.
TEST_F(AgentTest, ATakenPortEndsItBeforeAnyStateFile) {
  auto holder = net::TcpListener::listen_loopback(options.local_port).value();
  Status st = run_proxy_agent(ctx, client(), options, settings);
  EXPECT_FALSE(st);
  EXPECT_FALSE(std::filesystem::exists(options.directory));
}

TEST_F(AgentTest, TheEndOfItsContextEndsIt) {
  start();
  auto conn = connect_bridged();
  // Cancelling with a bridge still open is a clean end: a Status without error, and the state file
  // removed.
  ctx.cancel();
  EXPECT_TRUE(finish());
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

}  // namespace
}  // namespace vorn::command
