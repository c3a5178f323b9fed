// The demo terminal driven through the client's own ticket requests, address
// resolution and frame codec, so a mismatch with what `vorn enter` sends shows
// up here rather than by hand.
#include "fake_service/demo_terminal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fake_service/fake_service.hpp"
#include "internal/api/api.hpp"
#include "internal/command/terminal/terminal_protocol.hpp"
#include "internal/command/terminal/terminal_ticket.hpp"
#include "platform/net/websocket.hpp"

namespace vorn::fake {
namespace {

using namespace std::chrono_literals;
using command::TerminalFrame;
namespace frame = command::terminal_frame;

// One client connection. Every read is bounded by the context, so a shell that
// never answers fails the test instead of hanging it.
struct Attachment {
  Context ctx = Context::background().with_timeout(20s);
  std::unique_ptr<net::WebSocket> ws;
  std::string output;
  std::uint64_t first_id = 0;
  std::uint64_t last_id = 0;

  TerminalFrame next() {
    auto m = ws->read(ctx, std::size_t{1} << 24);
    if (!m) return {};
    auto f = command::decode_terminal_frame(m->binary, m->data);
    return f ? *f : TerminalFrame{};
  }
  // Collects output until it holds `needle`; false when anything else ends it.
  bool read_until(std::string_view needle) {
    while (output.find(needle) == std::string::npos) {
      TerminalFrame f = next();
      if (f.type == frame::kKeepAlive) continue;
      if (f.type != frame::kOutput || f.payload.size() < 8) return false;
      last_id = command::read_u64_be(f.payload, 0);
      if (first_id == 0) first_id = last_id;
      output += f.payload.substr(8);
    }
    return true;
  }
  // The next frame that is not output or a keep-alive (type 0: the connection
  // ended), collecting the output on the way.
  TerminalFrame control() {
    for (;;) {
      TerminalFrame f = next();
      if (f.type == frame::kOutput && f.payload.size() >= 8) {
        last_id = command::read_u64_be(f.payload, 0);
        output += f.payload.substr(8);
      } else if (f.type != frame::kKeepAlive) {
        return f;
      }
    }
  }
  void send(std::uint8_t type, std::string_view payload = {}) {
    ASSERT_TRUE(ws->write_binary(ctx, command::encode_terminal_frame(type, payload), 5s));
  }
};

class DemoTerminalTest : public ::testing::Test {
 protected:
  api::Client client() {
    Env env{{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"VORN_API_KEY", "vk_test"}};
    return api::Client::make(env, fake.base_url()).value();
  }

  std::unique_ptr<Attachment> attach(const command::TerminalTicket& ticket) {
    auto a = std::make_unique<Attachment>();
    auto url = command::terminal_websocket_url(fake.base_url(), ticket.address);
    EXPECT_TRUE(url) << url.error().text();
    if (!url) return nullptr;
    auto ws = net::WebSocket::dial(a->ctx, *url, 5s, net::WebSocket::Options{});
    EXPECT_TRUE(ws) << ws.error().text();
    if (!ws) return nullptr;
    a->ws = std::move(*ws);
    EXPECT_EQ(a->next().type, frame::kAttached);
    return a;
  }

  json::Value session(const std::string& id) {
    auto list = client().json(Context::background(), "GET", "/api/computers/demo/terminals");
    EXPECT_TRUE(list) << list.error().text();
    if (list) {
      for (const auto& s : list->find("sessions")->items()) {
        if (s.find("id")->as_string() == id) return s;
      }
    }
    ADD_FAILURE() << "no session " << id;
    return {};
  }

  FakeService fake;
  std::unique_ptr<DemoTerminal> demo =
      serve_demo_terminal(fake, {.shell = "/bin/sh", .keep_alive = 200ms, .hangup_grace = 200ms});
  const Context bg = Context::background();
};

TEST_F(DemoTerminalTest, ShellAnswersResizesAndResumesAfterWhatWasSeen) {
  auto computer = client().json(bg, "GET", "/api/computers/demo");
  ASSERT_TRUE(computer);
  EXPECT_EQ(computer->find("slug")->as_string(), "demo");

  auto ticket = command::create_terminal_ticket(bg, client(), 80, 24, "demo", "");
  ASSERT_TRUE(ticket) << ticket.error().text();
  auto a = attach(*ticket);
  ASSERT_TRUE(a);
  // The arithmetic shows the shell ran the line: its echo alone has no 42.
  a->send(frame::kInput, "echo $((6*7))\r");
  ASSERT_TRUE(a->read_until("42\r\n")) << a->output;

  a->send(frame::kResize, command::terminal_resize_payload(100, 30));
  a->send(frame::kInput, "stty size\r");
  ASSERT_TRUE(a->read_until("30 100\r\n")) << a->output;
  EXPECT_EQ(session(ticket->session_id).find("cols")->as_int64(), 100);

  a->send(frame::kDetach);
  EXPECT_EQ(a->control().type, 0) << "the service closes a detached connection";
  const std::uint64_t seen = a->last_id;
  a.reset();

  // A ticket is good for one connection.
  auto url = command::terminal_websocket_url(fake.base_url(), ticket->address).value();
  auto reused = net::WebSocket::dial(bg, url, 5s, net::WebSocket::Options{});
  ASSERT_TRUE(reused);
  auto refused_read = (*reused)->read(bg.with_timeout(5s), 1024);
  ASSERT_FALSE(refused_read);
  ASSERT_NE(refused_read.error().find<net::CloseFrame>(), nullptr);
  EXPECT_EQ(refused_read.error().find<net::CloseFrame>()->code, 1008);

  // The shell runs on while nobody is attached; a resume replays only what came later.
  auto resumed = command::resume_terminal(bg, client(), "demo", ticket->session_id, seen);
  ASSERT_TRUE(resumed) << resumed.error().text();
  auto b = attach(*resumed);
  ASSERT_TRUE(b);
  b->send(frame::kInput, "echo $((7*8))\r");
  ASSERT_TRUE(b->read_until("56\r\n")) << b->output;
  EXPECT_EQ(b->first_id, seen + 1);
  EXPECT_EQ(b->output.find("42"), std::string::npos) << b->output;

  // A second client takes the terminal over from the first.
  auto again = command::resume_terminal(bg, client(), "demo", ticket->session_id, std::nullopt);
  ASSERT_TRUE(again);
  auto c = attach(*again);
  ASSERT_TRUE(c);
  EXPECT_EQ(b->control().type, frame::kTakenOver);

  const auto pid = static_cast<pid_t>(*session(ticket->session_id).find("pid")->as_int64());
  auto ended = client().json(bg, "DELETE", "/api/computers/demo/terminals/" + ticket->session_id);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(c->control().type, frame::kEnded);
  EXPECT_FALSE(session(ticket->session_id).find("running")->as_bool());
  // Reaped by the service, not left a zombie for anyone.
  EXPECT_EQ(::kill(pid, 0), -1);

  auto refused = command::resume_terminal(bg, client(), "demo", ticket->session_id, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "terminal session has ended");
}

TEST_F(DemoTerminalTest, CommandsReportTheirExitAndRequestIdsAreIdempotent) {
  auto create = [&](std::string_view body) {
    auto reply = client().json(bg, "POST", "/api/computers/demo/terminals", json::parse(body).value());
    EXPECT_TRUE(reply) << reply.error().text();
    return command::decode_terminal_ticket(reply.value_or(json::Value()), std::nullopt).value();
  };
  auto first = create(R"({"request_id":"r-1","cols":80,"rows":24,"command":"read line; exit 3"})");
  auto repeat = create(R"({"request_id":"r-1","cols":80,"rows":24,"command":"read line; exit 3"})");
  EXPECT_EQ(repeat.session_id, first.session_id);
  EXPECT_NE(repeat.address, first.address);
  auto other = create(R"({"request_id":"r-2","cols":80,"rows":24,"command":"true"})");
  EXPECT_NE(other.session_id, first.session_id);

  auto a = attach(repeat);
  ASSERT_TRUE(a);
  a->send(frame::kInput, "x\r");
  TerminalFrame exit = a->control();
  ASSERT_EQ(exit.type, frame::kExit);
  EXPECT_EQ(static_cast<std::int32_t>(command::read_u32_be(exit.payload, 8)), 3);
  EXPECT_EQ(session(first.session_id).find("exit_code")->as_int64(), 3);
}

TEST_F(DemoTerminalTest, ResumePastTheReplayWindowReportsTheGapExactly) {
  demo.reset();  // a later registration takes the routes over
  demo = serve_demo_terminal(fake, {.shell = "/bin/sh", .replay_bytes = 64});
  auto reply = client().json(bg, "POST", "/api/computers/demo/terminals",
                             json::parse(R"({"command":"echo start; read x; seq 1 2000; read y"})").value());
  ASSERT_TRUE(reply);
  auto ticket = command::decode_terminal_ticket(*reply, std::nullopt).value();
  auto a = attach(ticket);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->read_until("start\r\n"));
  a->send(frame::kInput, "go\r");
  a->send(frame::kDetach);
  EXPECT_EQ(a->control().type, 0);
  for (int i = 0; i < 500 && session(ticket.session_id).find("bytes_written")->as_int64() < 8000; ++i) {
    std::this_thread::sleep_for(10ms);
  }

  auto resumed = command::resume_terminal(bg, client(), "demo", ticket.session_id, a->last_id);
  ASSERT_TRUE(resumed);
  auto b = attach(*resumed);
  ASSERT_TRUE(b);
  TerminalFrame gap = b->control();
  ASSERT_EQ(gap.type, frame::kReplayGap);
  ASSERT_EQ(gap.payload.size(), 20u);
  const std::uint64_t gap_id = command::read_u64_be(gap.payload, 0);
  EXPECT_EQ(command::read_u32_be(gap.payload, 16), gap_id - a->last_id);
  ASSERT_TRUE(b->read_until("2000\r\n")) << b->output;
  EXPECT_EQ(b->first_id, gap_id + 1);
  const auto written = static_cast<std::uint64_t>(*session(ticket.session_id).find("bytes_written")->as_int64());
  // What was skipped and what was replayed add up to everything after the last id seen.
  EXPECT_EQ(command::read_u64_be(gap.payload, 8) + b->output.size(), written - a->output.size());
}

TEST_F(DemoTerminalTest, StoppingEndsEveryShellAndAttachedClientsHearIt) {
  auto ticket = command::create_terminal_ticket(bg, client(), 80, 24, "demo", "");
  ASSERT_TRUE(ticket);
  auto a = attach(*ticket);
  ASSERT_TRUE(a);
  // A shell that ignores its hang-up is killed once the grace has passed, and
  // so is a background job of its own that ignores it too.
  a->send(frame::kInput, "trap '' HUP; sleep 1000 & echo $!:jo''b\r");
  ASSERT_TRUE(a->read_until(":job"));
  auto digits = a->output.find(":job");
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(a->output[digits - 1]))) --digits;
  const auto job = static_cast<pid_t>(std::atol(a->output.c_str() + digits));
  ASSERT_GT(job, 0) << a->output;
  const auto pid = static_cast<pid_t>(*session(ticket->session_id).find("pid")->as_int64());

  demo.reset();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Not the service's child: killed by it, reaped by whoever adopted it.
  auto running = [](pid_t p) {
    FILE* f = std::fopen(("/proc/" + std::to_string(p) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    char line[512] = {};
    bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* rest = read ? std::strrchr(line, ')') : nullptr;
    return rest != nullptr && rest[1] == ' ' && rest[2] != 'Z';
  };
  for (int i = 0; i < 100 && running(job); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(job));
  EXPECT_EQ(a->control().type, frame::kEnded);
  // Creation is retryable for the client, so it is asked only once here.
  auto refused = client().json(bg, "POST", "/api/computers/demo/terminals", json::parse("{}").value());
  EXPECT_FALSE(refused);
}

TEST(DemoTerminalKey, ShellsOnlyForTheKey) {
  FakeService fake;
  auto demo = serve_demo_terminal(fake, {.shell = "/bin/sh", .api_key = "vk_right"});
  for (const auto& [key, want] : std::vector<std::pair<std::string, bool>>{
           {"vk_right", true}, {"vk_wrong", false}, {"vk_righ", false}, {"vk_right2", false}}) {
    Env env{{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"VORN_API_KEY", key}};
    auto client = api::Client::make(env, fake.base_url()).value();
    auto created = client.json(Context::background(), "POST", "/api/computers/demo/terminals",
                               json::Value::record({{"request_id", key}, {"cols", 80}, {"rows", 24}}));
    EXPECT_EQ(created.has_value(), want) << key;
  }
}

}  // namespace
}  // namespace vorn::fake
