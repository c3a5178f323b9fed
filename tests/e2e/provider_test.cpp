// Provider login with the real binary on a pseudo-terminal of its own, against
// the fake service: the guest computer, its terminal scripted frame by frame
// (never a real shell, so no provider tool ever runs here), the credential
// read and stored, and the guest's deletion on every way out, signals included.
#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "internal/config/config.hpp"
#include "platform/io/base64.hpp"
#include "platform/json/json.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Script = std::function<void(fake::WebSocketPeer&)>;

constexpr std::uint8_t kResize = 2, kKeepAlive = 4, kDetach = 5, kAttached = 16, kOutput = 17, kExit = 18;
constexpr const char* kGuest = "/api/computers/cmp_guest";
const std::string kTerminals = std::string(kGuest) + "/terminals";
const std::string kFileRead = std::string(kGuest) + "/files/read";

std::string be(std::uint64_t v, int bytes) {
  std::string s;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  return s;
}

void send(fake::WebSocketPeer& peer, std::uint8_t type, const std::string& payload = "") {
  peer.send_binary(static_cast<char>(type) + be(payload.size(), 4) + payload);
}

void output(fake::WebSocketPeer& peer, std::uint64_t id, const std::string& data) {
  send(peer, kOutput, be(id, 8) + data);
}

void exit_with(fake::WebSocketPeer& peer, int status) { send(peer, kExit, be(99, 8) + be(status, 4)); }

// The type of the client's next frame that is not a keep-alive; none once the connection ended.
std::optional<std::uint8_t> next(fake::WebSocketPeer& peer) {
  for (;;) {
    auto m = peer.receive(15s);
    if (!m) return std::nullopt;
    if (!m->binary || m->data.empty()) return std::uint8_t{0};
    auto type = static_cast<std::uint8_t>(m->data[0]);
    if (type != kKeepAlive) return type;
  }
}

// Attached, the first size seen, then the rest of the script.
Script attached_then(std::function<void(fake::WebSocketPeer&)> rest) {
  return [rest = std::move(rest)](fake::WebSocketPeer& peer) {
    send(peer, kAttached);
    if (next(peer) != kResize) return;
    rest(peer);
  };
}

::testing::AssertionResult same_settings(const termios& a, const termios& b) {
  if (a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
      std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the console's settings changed";
}

std::string fresh_token() {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             3600;
  return "x." + io::base64url_encode("{\"exp\":" + std::to_string(exp) + "}") + ".y";
}

fake::Reply bytes(std::string body) {
  fake::Reply r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.body = std::move(body);
  return r;
}

class ProviderLoginBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.route("GET", "/api/provider-credentials", fake::Reply::json(200, R"({"provider_credentials":[]})"));
    fake.route("POST", "/api/computers",
               fake::Reply::json(201, R"({"id":"cmp_guest","slug":"provider-login-7","status":"running",)"
                                      R"("created_at":"2025-01-01T00:00:00Z","visibility":"private",)"
                                      R"("network_policy":{"mode":"open","allowed_hosts":[]}})"));
    fake.route("POST", kTerminals,
               fake::Reply::json(201, R"({"id":"term-1","ticket":"tk","expires_at":"2026-01-01T00:00:00Z",)"
                                      R"("ws_url":"/ws/term-1?ticket=tk"})"));
    fake.route("PUT", "/api/provider-credentials/*", fake::Reply::json(200, R"({"ok":true})"));
    fake.route("DELETE", kGuest, fake::Reply::json(200, "{}"));
    fake.route_websocket("/ws/*", [this](fake::WebSocketPeer& peer) {
      Script s;
      {
        std::lock_guard lock(mu);
        s = script;
        ++connections;
      }
      if (s) s(peer);
      while (next(peer)) {
      }
      std::lock_guard lock(mu);
      ++finished;
      done.notify_all();
    });
    const auto vars = env();
    auto st = config::update(Env(vars.begin(), vars.end()), [this](config::File file) -> Result<config::File> {
      file.session = config::Session{access, "rt", "org_1", "sess_1"};
      return file;
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path()},
            {"XDG_CONFIG_HOME", dir.path() + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_environment"},
            {"TERM", "xterm"},
            {"PATH", "/usr/bin:/bin"}};
  }

  void start(const std::vector<std::string>& args, Script s = {}, bool stdout_to_pipe = false) {
    {
      std::lock_guard lock(mu);
      script = std::move(s);
    }
    std::vector<std::string> argv = {testing::vorn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::PtyOptions options;
    options.env = env();
    options.stdout_to_pipe = stdout_to_pipe;
    proc = std::make_unique<testing::PtyProcess>(argv, options);
    before = proc->initial_attributes();
  }

  // The binary's end, once every terminal connection it made is over too.
  testing::PtyResult finish() {
    auto r = proc->wait(20s);
    EXPECT_FALSE(r.timed_out) << r.output;
    std::unique_lock lock(mu);
    EXPECT_TRUE(done.wait_for(lock, 10s, [this] { return finished == connections; })) << "a connection did not end";
    return r;
  }

  std::size_t deletes() const { return fake.count("DELETE", kGuest); }

  const std::string access = fresh_token();
  fake::FakeService fake;
  testing::TempDir dir;
  std::unique_ptr<testing::PtyProcess> proc;
  termios before{};

  std::mutex mu;
  std::condition_variable done;
  Script script;
  int connections = 0, finished = 0;
};

TEST_F(ProviderLoginBinary, ClaudeTheTokenNeverReachesTheTerminalAndIsStored) {
  const std::string secret = "Zq7_" + std::string(36, 'k') + "-Xy";
  const std::string token = "sk-ant-oat01-" + secret;
  start({"claude", "login"}, attached_then([&](fake::WebSocketPeer& peer) {
          output(peer, 1, "\x1b[2JBrowser didn't open? Use the url below:\r\nhttps://claude.example/oauth\r\n");
          output(peer, 2, "Token \x1b[1;32msk-an");
          output(peer, 3, "t-oat01-" + secret.substr(0, 10) + "\x1b[0m\x1b[1;32m");
          output(peer, 4, secret.substr(10) + "\x1b[0m\r\nStore this token securely.\r\n");
          exit_with(peer, 0);
        }));
  auto r = finish();

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("https://claude.example/oauth\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Token "), std::string::npos) << r.output;
  for (const std::string& fragment : {std::string("sk-an"), std::string("oat01"), secret.substr(0, 10),
                                      secret.substr(10), std::string("Store this token")}) {
    EXPECT_EQ(r.output.find(fragment), std::string::npos) << fragment << " in " << r.output;
  }
  EXPECT_NE(r.output.find("Connected claude"), std::string::npos) << r.output;
  EXPECT_TRUE(same_settings(before, r.attributes));

  std::vector<fake::Request> puts;
  for (const auto& req : fake.requests()) {
    if (req.method == "PUT") puts.push_back(req);
    // The terminal's WebSocket carries its ticket instead.
    if (req.path.starts_with("/ws/")) continue;
    // The person's session, although an API key is in the environment.
    EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer " + access) << req.target;
  }
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/api/provider-credentials/claude");
  EXPECT_EQ(puts[0].body, R"({"auth_json":"{\"token\":\")" + token + R"(\",\"type\":\"claude-code-oauth-token\"}"})");
  EXPECT_EQ(fake.count("GET", kFileRead), 0u);
  EXPECT_EQ(deletes(), 1u);
}

// Every way out of a login that made a guest deletes it, once.
TEST_F(ProviderLoginBinary, EveryWayOutDeletesTheGuest) {
  const std::string codex_file = R"({"tokens":{"access_token":"a","refresh_token":"r"}})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Script script;
    std::function<void(fake::FakeService&)> routes;
    int status;
    std::string message;  // the whole error line, after "Error: "
    std::size_t stored;   // PUT requests
  } cases[] = {
      {"a bad computer record",
       {"codex", "login"},
       {},
       [](fake::FakeService& f) {
         f.route("POST", "/api/computers", fake::Reply::json(201, R"({"id":"cmp_guest","slug":"provider-login-7"})"));
       },
       1,
       "server returned invalid response: response.computer.status: expected non-empty string",
       0},
      {"the tool exits with 2",
       {"grok", "login"},
       attached_then([](fake::WebSocketPeer& peer) { exit_with(peer, 2); }),
       {},
       2,
       "grok login exited with status 2",
       0},
      {"the tool's status is 130",
       {"codex", "login"},
       attached_then([](fake::WebSocketPeer& peer) { exit_with(peer, 130); }),
       {},
       130,
       "command interrupted",
       0},
      {"a detach, then no file to read",
       {"codex", "login"},
       attached_then([this](fake::WebSocketPeer& peer) {
         proc->type("\x1d");
         next(peer);
       }),
       [](fake::FakeService& f) { f.route("GET", kFileRead, fake::Reply::json(404, R"({"detail":"no such file"})")); },
       1,
       "no such file",
       0},
      {"a Pi file of two providers",
       {"pi", "login"},
       attached_then([](fake::WebSocketPeer& peer) { exit_with(peer, 0); }),
       [](fake::FakeService& f) {
         f.route("GET", kFileRead, bytes(R"({"xai":{"type":"oauth"},"anthropic":{"type":"oauth"}})"));
       },
       1,
       "server returned invalid response: Pi login auth.json",
       0},
      {"the store fails",
       {"codex", "login"},
       attached_then([](fake::WebSocketPeer& peer) { exit_with(peer, 0); }),
       [&](fake::FakeService& f) {
         f.route("GET", kFileRead, bytes(codex_file));
         f.route("PUT", "/api/provider-credentials/*", fake::Reply::json(500, R"({"detail":"storage failed"})"));
       },
       1,
       "storage failed",
       1},
      {"the deletion fails after the tool exits with 2",
       {"grok", "login"},
       attached_then([](fake::WebSocketPeer& peer) { exit_with(peer, 2); }),
       [](fake::FakeService& f) { f.route("DELETE", kGuest, fake::Reply::json(500, R"({"detail":"delete failed"})")); },
       2,
       "grok login exited with status 2; failed to delete temporary provider login computer: delete failed",
       0},
      {"the deletion fails after the credential was stored",
       {"codex", "login"},
       attached_then([](fake::WebSocketPeer& peer) { exit_with(peer, 0); }),
       [&](fake::FakeService& f) {
         f.route("GET", kFileRead, bytes(codex_file));
         f.route("DELETE", kGuest, fake::Reply::json(500, R"({"detail":"delete failed"})"));
       },
       1,
       "failed to delete temporary provider login computer: delete failed",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on the routes of the fixture, then its own.
    SetUp();
    if (c.routes) c.routes(fake);
    const std::size_t deleted = deletes();
    const std::size_t stored = fake.count("PUT", "/api/provider-credentials/" + c.args[0]);
    start(c.args, c.script);
    auto r = finish();

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find("Error: " + c.message + "\r\n"), std::string::npos) << r.output;
    EXPECT_EQ(deletes() - deleted, 1u);
    EXPECT_EQ(fake.count("PUT", "/api/provider-credentials/" + c.args[0]) - stored, c.stored);
    EXPECT_TRUE(same_settings(before, r.attributes));
  }
}

TEST_F(ProviderLoginBinary, TerminationInTheTerminalDeletesTheGuestAndRestoresTheConsole) {
  for (auto [signo, status] : {std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
    SCOPED_TRACE(signo);
    const std::size_t deleted = deletes();
    start({"codex", "login"}, attached_then([this, signo](fake::WebSocketPeer& peer) {
            proc->signal(signo);
            next(peer);
          }));
    auto r = finish();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, status) << r.output;
    EXPECT_EQ(deletes() - deleted, 1u);
    EXPECT_TRUE(same_settings(before, r.attributes));
  }
  EXPECT_EQ(fake.count("GET", kFileRead), 0u);
}

// The terminal's creation never answers, so the interrupt comes while the
// guest exists and nothing has put the console into raw mode.
TEST_F(ProviderLoginBinary, AnInterruptWhileTheTerminalIsCreatedDeletesTheGuest) {
  fake::Reply held = fake::Reply::json(201, "");
  held.hold_open = true;
  fake.route("POST", kTerminals, held);
  start({"codex", "login"});
  ASSERT_TRUE(fake.wait_for("POST", kTerminals, 10s));
  proc->signal(SIGINT);
  auto r = finish();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 130) << r.output;
  EXPECT_EQ(deletes(), 1u);
  EXPECT_TRUE(same_settings(before, r.attributes));
}

// Without the hold over the deletion, the second interrupt would act as its
// default and kill the binary with the guest's deletion unanswered.
TEST_F(ProviderLoginBinary, ASecondInterruptDuringTheDeletionIsSwallowed) {
  fake::Reply held = fake::Reply::json(201, "");
  held.hold_open = true;
  fake.route("POST", kTerminals, held);
  fake::Reply slow = fake::Reply::json(200, "{}");
  slow.header_delay = 3s;
  fake.route("DELETE", kGuest, slow);
  start({"codex", "login"});
  ASSERT_TRUE(fake.wait_for("POST", kTerminals, 10s));
  proc->signal(SIGINT);
  ASSERT_TRUE(fake.wait_for("DELETE", kGuest, 10s));
  proc->signal(SIGINT);
  auto r = finish();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 130) << r.output;
  EXPECT_EQ(deletes(), 1u);
}

TEST_F(ProviderLoginBinary, WithoutAConsoleNothingIsAskedOfTheService) {
  start({"codex", "login"}, {}, /*stdout_to_pipe=*/true);
  auto r = finish();
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("Error: codex login requires an interactive terminal\r\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("enter requires"), std::string::npos) << r.output;
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorn
