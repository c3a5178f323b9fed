// The chat with the real binary and real signals, the turn's stream held open:
// Ctrl-C cancels the turn at the service, termination leaves it running, and
// Ctrl-C at the prompt ends at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "fake_service/sse.hpp"
#include "platform/json/json.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// The same running-turn JSON serves the start reply and the cancel reply, each with the id it was
// given.
std::string turn_json(std::string_view id) {
  return R"({"id":")" + std::string(id) +
         R"(","source":"api","message":"hi","state":"running","attempt":1,"cancellation_requested":false,)"
         R"("attachments":[],"presented":false,"provider":"openai","model":"m1","created_at":"2025-01-01T00:00:00Z"})";
}

class ChatBinary : public ::testing::Test {
 protected:
  // Home and config point into the temp directory, and the base URL points at the fake service, so
  // the binary reads no real settings.
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path()},
            {"XDG_CONFIG_HOME", dir.path() + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_test"},
            {"TERM", "xterm"},
            {"PATH", "/usr/bin:/bin"}};
  }

  // The start echoes the turn it was sent; the stream shows one piece of it and
  // stays open, as a turn still running.
  void serve(int cancel_status) {
    // Shared so that both route lambdas, holding copies, see one turn id; the mutex guards it
    // between the start handler and the stream handler.
    auto turn = std::make_shared<std::string>();
    auto mu = std::make_shared<std::mutex>();
    fake.route("POST", "/api/operator/conversations", [turn, mu](const fake::Request& r) {
      // The id is taken from the client's "turn_id", so the start reply and the later stream name
      // the turn the client sent.
      std::string id = json::member_or_null(json::parse(r.body).value(), "turn_id").as_string();
      {
        std::lock_guard lock(*mu);
        *turn = id;
      }
      return fake::Reply::json(
          200, R"({"conversation":{"id":"conv_1","title":"hi","pi_version":"0.1","created_at":"c","updated_at":"u"},)"
               R"("turn":)" +
                   turn_json(id) + R"(,"status_stream_cursor":1})");
    });
    fake.route("GET", "/api/operator/conversations/conv_1/events", [turn, mu](const fake::Request&) {
      std::string id;
      {
        std::lock_guard lock(*mu);
        id = *turn;
      }
      fake::Reply reply;
      reply.headers = {{"Content-Type", "text/event-stream"}};
      // One assistant event carrying "partial"; hold_open then keeps the stream going, so the
      // client stays mid-turn until it is signalled.
      reply.chunks = {{fake::sse_event(1, "assistant", fake::assistant_event_json(1, "partial", id))}};
      reply.hold_open = true;
      return reply;
    });
    fake.route("POST", "/api/operator/turns/*", [cancel_status](const fake::Request& r) {
      // The id is the path segment after the prefix, e.g. "/api/operator/turns/t1/cancel" gives
      // "t1".
      std::string id = r.path.substr(std::string("/api/operator/turns/").size());
      id = id.substr(0, id.find('/'));
      // A failed cancel carries "cancel failed" as its detail, which the failing case expects at
      // the end of the output.
      if (cancel_status != 200) return fake::Reply::json(cancel_status, R"({"detail":"cancel failed"})");
      return fake::Reply::json(200, turn_json(id));
    });
  }

  std::size_t cancels() const {
    std::size_t n = 0;
    // Any request under /api/operator/turns/ counts, across every run so far, so callers compare
    // differences.
    for (const auto& r : fake.requests()) n += r.path.starts_with("/api/operator/turns/") ? 1 : 0;
    return n;
  }

  fake::FakeService fake;
  testing::TempDir dir;
};

TEST_F(ChatBinary, SignalsDuringATurn) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int signo;
    int cancel_status;
    int status;
    std::size_t cancels;
    std::string last;
  } cases[] = {
      {"Ctrl-C cancels the turn", {"chat", "hi"}, SIGINT, 200, 130, 1, "Error: command interrupted\r\n"},
      {"... and under --json ends with the interrupted frame", {"chat", "hi", "--json"}, SIGINT, 200, 130, 1,
       R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})"
       "\r\n"},
      {"a cancel that fails gives its own status", {"chat", "hi"}, SIGINT, 500, 1, 1,
       "Error: operator turn cancellation was not confirmed: cancel failed\r\n"},
      {"termination leaves the turn running", {"chat", "hi"}, SIGTERM, 200, 143, 0, "Error: command interrupted\r\n"},
  };
  for (const auto& c : cases) {
    // The request log keeps growing from case to case, so the count before this run is taken
    // first.
    std::size_t before = cancels();
    serve(c.cancel_status);
    testing::PtyOptions options;
    options.env = env();
    std::vector<std::string> argv = {testing::vorn_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::PtyProcess proc(argv, options);
    // Waiting for "partial" makes the signal arrive while the turn's stream is still open.
    ASSERT_TRUE(proc.wait_output("partial", 10s)) << c.name << ": " << proc.output();
    proc.signal(c.signo);
    auto r = proc.wait(10s);
    EXPECT_FALSE(r.timed_out) << c.name;
    // 130 is 128 plus SIGINT and 143 is 128 plus SIGTERM; a cancel the service refuses gives 1
    // instead.
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.output;
    EXPECT_EQ(cancels() - before, c.cancels) << c.name;
    // The terminal turns each newline into "\r\n", so the expected endings carry it.
    EXPECT_TRUE(r.output.ends_with(c.last)) << c.name << ": " << r.output;
  }
}

TEST_F(ChatBinary, CtrlCAtThePromptEndsAtOnce) {
  testing::PtyOptions options;
  options.env = env();
  testing::PtyProcess proc({testing::vorn_binary(), "chat"}, options);
  ASSERT_TRUE(proc.wait_output("You: ", 10s)) << proc.output();
  proc.signal(SIGINT);
  auto r = proc.wait(10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 130) << r.output;
  // Ctrl-C at the prompt comes before any turn starts, so the fake service gets no request at all.
  EXPECT_EQ(fake.requests().size(), 0u);
}

}  // namespace
}  // namespace vorn
