/*
 * Tests the proxy control probe, the rendering of a proxy's status, the cleanup of state files
 * whose agents no longer answer, port mapping parsing, and the agent's command line and
 * environment. A StubAgent serves fixed HTTP replies on a loopback port, so each case of
 * fetch_proxy_status can be checked on its own. The DeadAgents fixture writes valid state files
 * whose control ports nobody serves. Its tests hold or release the recorded local port with a
 * listener to decide whether stop and list remove a trace or keep it.
 */
#include "internal/command/proxy/proxy_control.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "internal/command/command.hpp"
#include "internal/command/proxy/proxy_command.hpp"
#include "internal/command/proxy/proxy_starter.hpp"
#include "platform/net/http_server.hpp"
#include "support/process.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;

// 32 characters, above the 24 that valid_proxy_state requires of a token.
const std::string kToken(32, 't');

int free_port() { return testing::unused_port(); }

// Generous: a loaded machine under the sanitizers must not make a live agent look dead.
const ProxyTimings kPatient{.request_timeout = std::chrono::seconds(20)};

// Built to pass valid_proxy_state: a 32-character token, a positive pid, ports in range and
// listener_status "ready". The stub's default reply matches its computer_id "box" and remote port
// 80.
ProxyState state_for(int local_port, int control_port) {
  return ProxyState{
      .version = 1,
      .token = kToken,
      .control_port = control_port,
      .computer_id = "box",
      .computer = "box",
      .local_port = local_port,
      .remote_port = 80,
      .pid = 4242,
      .started_at = "2026-01-02T03:04:05Z",
      .listener_status = "ready",
  };
}

// A control endpoint that answers whatever the test sets.
class StubAgent {
 public:
  // Port 0 lets the system pick a free loopback port, which port() reports for use as the state's
  // control_port.
  StubAgent() {
    auto listener = net::TcpListener::listen_loopback(0).value();
    // The handler and the test's calls to answer() and last_authorization() share these fields, so
    // each access takes mu_.
    server_ = net::HttpServer::serve(std::move(listener), [this](const net::ServerRequest& r) {
                std::lock_guard lock(mu_);
                // A request without the header records an empty string, so the final check fails
                // unless the probe sent one.
                last_authorization_ = r.header("Authorization").value_or("");
                net::ServerResponse out;
                out.status = status_;
                out.body = body_;
                return out;
              }).value();
  }
  int port() const { return server_->port(); }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string last_authorization() {
    std::lock_guard lock(mu_);
    return last_authorization_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string last_authorization_;
  std::unique_ptr<net::HttpServer> server_;
};

// The defaults match state_for(8080, ...), so the probe accepts them. Overrides must begin with a
// comma. One that changes a field repeats that key after the default, and every such case below
// expects a dead agent.
std::string reply(std::string_view overrides = "") {
  std::string fields = R"("version":1,"status":"ready","local_port":8080,"computer_id":"box","remote_port":80,)"
                       R"("target_status":"passed","active_connections":1,"total_connections":2,)"
                       R"("bytes_to_vm":3,"bytes_from_vm":4)";
  return "{" + fields + std::string(overrides) + "}";
}

// Text after a complete reply is accepted, even 70 KiB of spaces, but a single object of 70 KiB is
// refused. A non-200 status, any mismatch with the state, an unknown target status and counters
// that are negative, fractional or strings are refused too.
TEST(ProxyControl, OnlyAReplyOfTheExactShapeIsALiveAgent) {
  StubAgent agent;
  const ProxyState state = state_for(8080, agent.port());
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool live;
  };
  const std::vector<Case> cases = {
      {"the expected reply", 200, reply(), true},
      {"with a failure", 200, reply(R"(,"last_error":"dial failed","last_error_at":"2026-01-01T00:00:00Z")"), true},
      {"followed by more text", 200, reply() + "\ntrailing", true},
      {"another status", 500, reply(), false},
      {"not JSON", 200, "ready", false},
      {"another version", 200, reply(R"(,"version":2)"), false},
      {"not ready", 200, reply(R"(,"status":"starting")"), false},
      {"another local port", 200, reply(R"(,"local_port":8081)"), false},
      {"another computer", 200, reply(R"(,"computer_id":"other")"), false},
      {"another remote port", 200, reply(R"(,"remote_port":81)"), false},
      {"an unknown target status", 200, reply(R"(,"target_status":"unknown")"), false},
      {"a negative counter", 200, reply(R"(,"bytes_from_vm":-1)"), false},
      {"a counter that is no integer", 200, reply(R"(,"total_connections":1.5)"), false},
      {"a counter of the wrong type", 200, reply(R"(,"active_connections":"1")"), false},
      {"a body beyond any agent's", 200, reply() + std::string(70 * 1024, ' '), true},
      {"a reply too big to be one", 200, R"({"pad":")" + std::string(70 * 1024, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.answer(c.status, c.body);
    auto status = fetch_proxy_status(Context::background(), state, kPatient);
    EXPECT_EQ(status.has_value(), c.live);
    if (status) {
      // A live status copies the state without the control token and takes its counters from the
      // reply.
      EXPECT_EQ(status->state.token, "");
      EXPECT_EQ(status->state.local_port, 8080);
      EXPECT_EQ(status->total_connections, 2);
    }
  }
  // Only the last probe's header is kept, and it must carry the state's token as a bearer
  // credential.
  EXPECT_EQ(agent.last_authorization(), "Bearer " + kToken);
}

// Nothing ever calls accept on this listener, so a connection completes in the kernel's backlog
// but no reply comes. With a 100 ms request timeout, the probe must give up and report no status.
TEST(ProxyControl, AnAgentThatDoesNotAnswerInTimeIsDead) {
  // Accepts and never answers.
  auto silent = net::TcpListener::listen_loopback(0).value();
  ProxyTimings quick;
  quick.request_timeout = 100ms;
  EXPECT_FALSE(fetch_proxy_status(Context::background(), state_for(8080, silent->port()), quick).has_value());
}

// The JSON leaves out the token, and it leaves out last_error and last_error_at while they are
// empty. Once they are set, both outputs keep "<" and ">" as typed, unlike the state file, which
// encode writes with HTML escaping.
TEST(ProxyControl, StatusJsonAndLine) {
  ProxyStatus s;
  s.state = state_for(8080, 41000);
  s.state.token.clear();
  s.target_status = "failed";
  s.active_connections = 1;
  s.total_connections = 3;
  s.bytes_to_vm = 10;
  s.bytes_from_vm = 20;
  EXPECT_EQ(render_proxy(s),
            "localhost:8080 \u2192 box:80 \u2014 target failed; connections 1 active/3 total; bytes 10 to VM/20 from VM");
  EXPECT_EQ(json::write(proxy_status_json(s)),
            R"({"version":1,"computer":"box","computer_id":"box","local_port":8080,"remote_port":80,)"
            R"("control_port":41000,"listener_status":"ready","pid":4242,"started_at":"2026-01-02T03:04:05Z",)"
            R"("target_status":"failed","active_connections":1,"total_connections":3,"bytes_to_vm":10,)"
            R"("bytes_from_vm":20})");
  s.last_error = "dial <b>";
  s.last_error_at = "2026-01-01T00:00:00Z";
  EXPECT_TRUE(render_proxy(s).ends_with("; last error: dial <b>"));
  EXPECT_NE(json::write(proxy_status_json(s)).find(R"("last_error":"dial <b>","last_error_at")"), std::string::npos);
}

class DeadAgents : public ::testing::Test {
 protected:
  std::string dir() const { return tmp.path() + "/proxies"; }

  // A valid state file whose control port answers nothing.
  std::string leave_dead(int local_port) {
    // Nothing listens on the control port, so every probe of this state fails.
    ProxyState s = state_for(local_port, free_port());
    EXPECT_TRUE(write_proxy_state(dir(), s));
    return proxy_state_path(dir(), local_port);
  }

  testing::TempDir tmp;
};

TEST_F(DeadAgents, StopClearsATraceOnlyWhileThePortIsFree) {
  // With no directory and no file, stopping succeeds and reports that nothing was stopped.
  EXPECT_EQ(stop_persistent_proxy(Context::background(), dir(), 8080).value(), std::nullopt);

  const int free_local = free_port();
  std::string path = leave_dead(free_local);
  // A dead agent whose local port is free is treated as gone: stop removes its file and returns
  // its state with the token cleared.
  auto stopped = stop_persistent_proxy(Context::background(), dir(), free_local);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  ASSERT_TRUE(stopped->has_value());
  EXPECT_EQ((*stopped)->token, "");
  EXPECT_FALSE(std::filesystem::exists(path));

  // A held local port means something may still serve it, so stop keeps the file and fails.
  auto holder = net::TcpListener::listen_loopback(0).value();
  path = leave_dead(holder->port());
  auto held = stop_persistent_proxy(Context::background(), dir(), holder->port());
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().text(), "proxy on localhost:" + std::to_string(holder->port()) +
                                     " could not be reached; its recovery state was retained");
  EXPECT_TRUE(std::filesystem::exists(path));

  // An empty file under a state name fails to decode and is kept, and the error names its path.
  std::ofstream(proxy_state_path(dir(), 9000)) << "";
  auto invalid = stop_persistent_proxy(Context::background(), dir(), 9000);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text(), "proxy state is invalid and was retained: " + proxy_state_path(dir(), 9000));
}

TEST_F(DeadAgents, AListingStopsAtTheFirstDeadAgentWhosePortIsTaken) {
  EXPECT_TRUE(list_persistent_proxies(Context::background(), dir()).value().empty());

  // Ports come in ascending order: the free one must sort before the held one.
  const int a = free_port(), b = free_port();
  const int below = std::min(a, b);
  auto holder = net::TcpListener::listen_loopback(std::max(a, b)).value();
  std::string freed = leave_dead(below);
  std::string kept = leave_dead(holder->port());
  auto listed = list_persistent_proxies(Context::background(), dir());
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().text().find("localhost:" + std::to_string(holder->port())), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(freed));
  EXPECT_TRUE(std::filesystem::exists(kept));

  // Once the port is released, the kept trace can be cleared, and the listing comes back empty.
  holder.reset();
  EXPECT_TRUE(list_persistent_proxies(Context::background(), dir()).value().empty());
  EXPECT_FALSE(std::filesystem::exists(kept));

  std::ofstream(proxy_state_path(dir(), 9000)) << "";
  auto invalid = list_persistent_proxies(Context::background(), dir());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text(), "proxy state is invalid and was retained: " + proxy_state_path(dir(), 9000));
}

// A probe cut short by cancellation cannot prove the agent dead. So both list and stop return a
// context error, and the trace survives.
TEST_F(DeadAgents, AProbeCutShortByTheCommandsEndIsNoVerdictOnTheAgent) {
  auto holder = net::TcpListener::listen_loopback(free_port()).value();
  std::string path = leave_dead(holder->port());
  Context ended = Context::background().with_cancel();
  ended.cancel();
  auto listed = list_persistent_proxies(ended, dir());
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(is_context_error(listed.error())) << listed.error().text();
  auto stopped = stop_persistent_proxy(ended, dir(), holder->port());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(is_context_error(stopped.error())) << stopped.error().text();
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A single port maps to itself, and "a:b" maps local a to remote b, each from 1 to 65535, with a
// leading "+" accepted. Every refusal echoes the text and exits with code 2.
TEST(ProxyCommand, PortMappings) {
  struct Case {
    std::string text;
    std::optional<PortMapping> mapping;
  };
  const std::vector<Case> cases = {
      {"8080", PortMapping{8080, 8080}}, {"8080:80", PortMapping{8080, 80}}, {"1:65535", PortMapping{1, 65535}},
      {"+80", PortMapping{80, 80}},      {"0", std::nullopt},                {"65536", std::nullopt},
      {"8080:", std::nullopt},           {":80", std::nullopt},              {"8080:80:90", std::nullopt},
      {"abc", std::nullopt},             {" 80", std::nullopt},              {"", std::nullopt},
      {"-80", std::nullopt},             {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_port_mapping(c.text);
    ASSERT_EQ(m.has_value(), c.mapping.has_value());
    if (m) {
      EXPECT_EQ(*m, *c.mapping);
    } else {
      EXPECT_EQ(m.error().text(), "invalid port mapping: " + c.text);
      EXPECT_EQ(command_error(m.error()).find<output::Error>()->exit_code, 2);
    }
  }
}

TEST(ProxyStarter, AgentCommandLineAndEnvironment) {
  // Both trailing slashes are stripped. The computer "--version" follows "--", so the agent does
  // not read it as a flag.
  EXPECT_EQ(proxy_agent_arguments("/s/proxies", "https://api.example//", "--version", 8080, 80),
            (std::vector<std::string>{"_proxy_agent", "--", "/s/proxies", "https://api.example", "--version", "8080",
                                      "80"}));
  // Only allow-listed names pass, in the allow list's order. The API key, PATH and XDG_STATE_HOME
  // are dropped; the key reaches the agent on its standard input instead.
  Env env{{"HOME", "/home/u"},        {"VORN_API_KEY", "vk_secret"}, {"PATH", "/bin"},
          {"https_proxy", "http://p"}, {"ALL_PROXY", "socks://q"},   {"XDG_STATE_HOME", "/s"}};
  EXPECT_EQ(proxy_agent_environment(env),
            (std::vector<std::string>{"ALL_PROXY=socks://q", "HOME=/home/u", "https_proxy=http://p"}));
}

}  // namespace
}  // namespace vorn::command
