/*
 * Unit tests of the agent's pieces that need no network: reading the startup record from standard
 * input, checking the five positionals and the token, building the published state record and
 * shaping the status reply. ChunkReader feeds the startup reader in fixed pieces and fails any
 * read past them, so these tests show the reader stops at the line feed or at the limit instead of
 * waiting for more input. Rejected options are checked for their message, their error code and
 * their exit status, not just for failing.
 */
#include "internal/command/proxy/proxy_agent.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "internal/output/output.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;

// Hands out its chunks one read at a time; a read past them is a wait the
// agent must never begin, so it fails the test.
class ChunkReader final : public io::Reader {
 public:
  // With end_after true, a read past the chunks returns 0 (end of stream) instead of failing.
  // Cases whose input has no trailing line feed need this.
  explicit ChunkReader(std::deque<std::string> chunks, bool end_after = false)
      : chunks_(std::move(chunks)), end_after_(end_after) {}
  // Copies at most buf.size() bytes of the front chunk, so a long chunk is handed out over several
  // reads. For example, a 20-byte chunk read into an 8-byte buffer gives 8, then 8, then 4.
  Result<std::size_t> read(std::span<char> buf) override {
    if (chunks_.empty()) {
      if (end_after_) return std::size_t{0};
      ADD_FAILURE() << "read past the startup line";
      // ADD_FAILURE marks the test failed, and the error return keeps the reader from getting any
      // more bytes.
      return fail("would wait");
    }
    std::string& c = chunks_.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> chunks_;
  bool end_after_;
};

const std::string kToken(32, 'k');

// Each case gives the chunks, whether the stream ends after them, whether decoding succeeds, and
// the expected token and credential. A null or missing credential decodes as empty.
TEST(ProxyAgent, StartupLine) {
  struct Case {
    const char* what;
    std::deque<std::string> chunks;
    bool end_after;
    bool ok;
    std::string token, credential;
  } cases[] = {
      {"one line", {R"({"control_token":")" + kToken + R"(","credential":"key-1"})" "\n"}, false, true, kToken,
       "key-1"},
      {"split across reads", {R"({"control_tok)", R"(en":")" + kToken + "\"}\n"}, false, true, kToken, ""},
      {"no line feed before the end", {R"({"control_token":")" + kToken + "\"}"}, true, true, kToken, ""},
      {"other keys and a null", {R"({"x":[1],"control_token":")" + kToken + R"(","credential":null})" "\n"}, false,
       true, kToken, ""},
      {"what follows the line feed is ignored", {"{\"control_token\":\"" + kToken + "\"}\nmore"}, false, true, kToken,
       ""},
      {"token of another type", {"{\"control_token\":7}\n"}, false, false, "", ""},
      {"not an object", {"[]\n"}, false, false, "", ""},
      {"not JSON", {"hello\n"}, false, false, "", ""},
      {"nothing", {}, true, false, "", ""},
  };
  for (auto& c : cases) {
    ChunkReader in(c.chunks, c.end_after);
    auto got = read_proxy_agent_startup(in);
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    if (got) {
      EXPECT_EQ(got->control_token, c.token) << c.what;
      EXPECT_EQ(got->credential, c.credential) << c.what;
    }
  }
}

// Only the first kProxyAgentStartupLimit bytes are offered and no end follows, so any read beyond
// the limit hits ChunkReader's failure. The truncated JSON, which has no line feed, must also fail
// to decode.
TEST(ProxyAgent, StartupReadStopsAtItsLimit) {
  // A writer that never sends a line feed gets no more than the limit read.
  std::string endless = "{\"control_token\":\"" + std::string(2 * kProxyAgentStartupLimit, 'a');
  ChunkReader in({endless.substr(0, kProxyAgentStartupLimit)});
  EXPECT_FALSE(read_proxy_agent_startup(in));
}

// The cases probe the bounds: a 24-byte token passes and a 23-byte one fails, at
// kProxyControlTokenMin. Ports 1 and 65535 pass while 0 and 65536 fail, a leading space or "+-"
// fails, and four positionals fail. "--version" as the computer is taken as plain text, not as a
// flag.
TEST(ProxyAgent, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::string token;
    bool ok;
  } cases[] = {
      {{"/s", "http://api", "box", "8080", "80"}, kToken, true},
      {{"/s", "http://api", "--version", "1", "65535"}, std::string(24, 'k'), true},
      {{"/s", "http://api", "box", "8080", "80"}, std::string(23, 'k'), false},
      {{"/s", "http://api", "box", "0", "80"}, kToken, false},
      {{"/s", "http://api", "box", "8080", "65536"}, kToken, false},
      {{"/s", "http://api", "box", "abc", "80"}, kToken, false},
      {{"/s", "http://api", "box", " 8080", "80"}, kToken, false},
      {{"/s", "http://api", "box", "+-8080", "80"}, kToken, false},
      {{"/s", "http://api", "box", "8080"}, kToken, false},
  };
  for (const auto& c : cases) {
    auto got = proxy_agent_options(c.args, {.control_token = c.token});
    ASSERT_EQ(got.has_value(), c.ok) << ::testing::PrintToString(c.args);
    if (!got) {
      EXPECT_EQ(got.error().text(), "invalid proxy agent arguments");
      const auto* detail = got.error().find<output::Error>();
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->code, "invalid_arguments");
      EXPECT_EQ(detail->exit_code, 2);
    }
  }
  // A single "+" before a port is accepted ("+8080" gives 8080), and the computer keeps its
  // surrounding spaces in both fields.
  auto opts = proxy_agent_options({"/s", "http://api", " Box ", "+8080", "80"}, {.control_token = kToken});
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->computer, " Box ");
  EXPECT_EQ(opts->computer_id, " Box ");
  EXPECT_EQ(opts->local_port, 8080);
  EXPECT_EQ(opts->remote_port, 80);
  EXPECT_EQ(opts->directory, "/s");
  EXPECT_EQ(opts->token, kToken);
}

// The 120 ms past the whole second show as ".12" in started_at, with trailing zeros dropped. The
// record must pass valid_proxy_state under the file name for port 8080.
TEST(ProxyAgent, StateRecordIsValid) {
  auto opts = proxy_agent_options({"/s", "http://api", "box", "8080", "80"}, {.control_token = kToken});
  ASSERT_TRUE(opts);
  auto started = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) + 120ms;
  ProxyState s = proxy_agent_state(*opts, 41000, 777, started);
  EXPECT_TRUE(valid_proxy_state("proxy-8080.json", s));
  EXPECT_EQ(s.started_at, "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(s.control_port, 41000);
  EXPECT_EQ(s.pid, 777);
}

TEST(ProxyAgent, StatusReply) {
  ProxyState s{.computer_id = "a&b", .local_port = 8080, .remote_port = 80};
  ProxyDiagnostics d;
  EXPECT_EQ(json::write(proxy_agent_status(d, s), {.escape_html = true}),
            R"({"active_connections":0,"bytes_from_vm":0,"bytes_to_vm":0,"computer_id":"a\u0026b","local_port":8080,)"
            R"("remote_port":80,"status":"ready","target_status":"untested","total_connections":0,"version":1})");

  d.total_connections = 3;
  d.active_connections = 1;
  d.bytes_to_vm = 10;
  d.bytes_from_vm = 20;
  d.fail("dial failed");
  auto v = proxy_agent_status(d, s);
  EXPECT_EQ(v.find("target_status")->as_string(), "failed");
  EXPECT_EQ(v.find("last_error")->as_string(), "dial failed");
  EXPECT_FALSE(v.find("last_error_at")->as_string().empty());
  EXPECT_EQ(v.find("total_connections")->as_int64(), 3);
  EXPECT_EQ(v.find("bytes_from_vm")->as_int64(), 20);
}

}  // namespace
}  // namespace vorn::command
