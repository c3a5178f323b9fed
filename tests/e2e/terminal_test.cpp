// enter and terminal with the real binary on a pseudo-terminal of its own: the
// console mode while attached and after, what reaches the far end, and how each
// way of ending shows and sets the exit status. Frames are written and read by
// hand here, so the wire format is checked independently of the codec.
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
#include <thread>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Script = std::function<void(fake::WebSocketPeer&)>;

constexpr std::uint8_t kInput = 1, kResize = 2, kKeepAlive = 4, kDetach = 5, kAttached = 16, kExit = 18,
                       kTakenOver = 20, kEnded = 22;

// What the binary writes on every way out, whatever the remote program left on.
const std::string kRestore = "\033[?1000l\033[?1002l\033[?1003l\033[?1006l\033[?2004l\033[?25h\033[?1047l\r\n";

std::string be(std::uint64_t v, int bytes) {
  std::string s;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  return s;
}

void send(fake::WebSocketPeer& peer, std::uint8_t type, const std::string& payload = "") {
  peer.send_binary(static_cast<char>(type) + be(payload.size(), 4) + payload);
}

std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The client's frames in a readable form: "resize 132x43", "input ab", "detach".
// Anything that is not a well-formed frame shows as "malformed".
std::string describe(const fake::WsMessage& m) {
  if (!m.binary || m.data.size() < 5 || u32_at(m.data, 1) != m.data.size() - 5) return "malformed";
  const std::string payload = m.data.substr(5);
  switch (static_cast<std::uint8_t>(m.data[0])) {
    case kInput:
      return "input " + payload;
    case kResize:
      if (payload.size() != 8) return "malformed";
      return "resize " + std::to_string(u32_at(payload, 0)) + "x" + std::to_string(u32_at(payload, 4));
    case kKeepAlive:
      return "keep-alive";
    case kDetach:
      return payload.empty() ? "detach" : "malformed";
    default:
      return "type " + std::to_string(static_cast<unsigned char>(m.data[0]));
  }
}

// The client's next frame that is not a keep-alive; none once the connection ended.
std::optional<std::string> next(fake::WebSocketPeer& peer) {
  for (;;) {
    auto m = peer.receive(15s);
    if (!m) return std::nullopt;
    std::string d = describe(*m);
    if (d != "keep-alive") return d;
  }
}

// Input may arrive split across frames; what was typed is their concatenation.
void record(std::vector<std::string>& frames, const std::string& frame) {
  if (frame.starts_with("input ") && !frames.empty() && frames.back().starts_with("input ")) {
    frames.back() += frame.substr(6);
  } else {
    frames.push_back(frame);
  }
}

::testing::AssertionResult same_settings(const termios& a, const termios& b) {
  if (a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
      std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << std::hex << "iflag " << a.c_iflag << "/" << b.c_iflag << " oflag "
                                       << a.c_oflag << "/" << b.c_oflag << " cflag " << a.c_cflag << "/"
                                       << b.c_cflag << " lflag " << a.c_lflag << "/" << b.c_lflag;
}

class TerminalBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.route("GET", "/api/computers/*", [this](const fake::Request&) {
      std::lock_guard lock(mu);
      return fake::Reply::json(200, R"({"id":"cmp_1","slug":")" + slug +
                                        R"(","status":"running","created_at":"2025-01-01T00:00:00Z",)"
                                        R"("visibility":"public","network_policy":{"mode":"open"}})");
    });
    fake.route("POST", "/api/computers/*", [](const fake::Request& r) {
      if (!r.path.ends_with("/terminals")) return fake::Reply::json(404, R"({"detail":"not found"})");
      return fake::Reply::json(201, R"({"id":"term-1","ticket":"tk","expires_at":"2026-01-01T00:00:00Z",)"
                                    R"("ws_url":"/ws/term-1?ticket=tk"})");
    });
    fake.route_websocket("/ws/*", [this](fake::WebSocketPeer& peer) {
      Script s;
      {
        std::lock_guard lock(mu);
        s = script;
      }
      std::vector<std::string> seen;
      if (s) s(peer);
      while (auto f = next(peer)) seen.push_back(*f);
      {
        std::lock_guard lock(mu);
        for (auto& f : seen) record(frames, f);
        script_done = true;
      }
      done.notify_all();
    });
  }

  // Starts the binary on a fresh 80x24 terminal.
  void start(const std::vector<std::string>& args, bool stdout_to_pipe = false) {
    std::vector<std::string> argv = {testing::vorn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::PtyOptions options;
    options.env = {{"HOME", dir.path()},
                   {"XDG_CONFIG_HOME", dir.path() + "/config"},
                   {"VORN_BASE_URL", fake.base_url()},
                   {"VORN_API_KEY", "vk_test"},
                   {"TERM", "xterm"},
                   {"PATH", "/usr/bin:/bin"}};
    options.stdout_to_pipe = stdout_to_pipe;
    {
      std::lock_guard lock(mu);
      frames.clear();
      script_done = false;
    }
    proc = std::make_unique<testing::PtyProcess>(argv, options);
    before = proc->initial_attributes();
  }

  // The binary's end, then the frames the service saw once its connection is over.
  testing::PtyResult finish() {
    auto r = proc->wait(10s);
    EXPECT_FALSE(r.timed_out) << r.output;
    std::unique_lock lock(mu);
    EXPECT_TRUE(done.wait_for(lock, 5s, [this] { return script_done; })) << "the connection did not end";
    return r;
  }

  // Frames from a script, recorded ahead of those after it.
  void note(const std::string& frame) {
    std::lock_guard lock(mu);
    record(frames, frame);
  }

  std::vector<std::string> seen_frames() {
    std::lock_guard lock(mu);
    return frames;
  }

  void set_script(Script s) {
    std::lock_guard lock(mu);
    script = std::move(s);
  }

  fake::FakeService fake;
  testing::TempDir dir;
  std::unique_ptr<testing::PtyProcess> proc;
  termios before{};

  std::mutex mu;
  std::condition_variable done;
  std::string slug = "box";
  Script script;
  std::vector<std::string> frames;
  bool script_done = false;
};

TEST_F(TerminalBinary, RawWhileAttachedForwardsResizeAndTypingAndDetachesWithTheResumeHint) {
  slug = "my box";
  std::optional<termios> attached;
  set_script([&](fake::WebSocketPeer& peer) {
    send(peer, kAttached);
    if (auto f = next(peer)) note(*f);  // the size at attachment
    attached = proc->attributes();
    proc->resize(132, 43);
    if (auto f = next(peer)) note(*f);
    // Long enough for the size watcher to look again a few times, so a change
    // reported more than once would show up before the typing.
    std::this_thread::sleep_for(800ms);
    proc->type("ab");
    proc->type("\x1D");
  });
  start({"enter", "my box"});
  auto r = finish();

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(seen_frames(), (std::vector<std::string>{"resize 80x24", "resize 132x43", "input ab", "detach"}));
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(attached->c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(before.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_TRUE(same_settings(before, r.attributes));
  EXPECT_NE(r.output.find("Detached terminal term-1. Resume within five minutes with:\r\n"
                          "  vorn enter 'my box' --session term-1\r\n" +
                          kRestore),
            std::string::npos)
      << r.output;
}

TEST_F(TerminalBinary, RemoteOutcomesEndTheBinaryWithTheirStatusAndNotice) {
  struct Case {
    std::string name;
    std::uint8_t type;
    std::string payload;
    int status;
    std::string notice;  // empty: none
  };
  const std::vector<Case> cases = {
      {"exit", kExit, be(7, 8) + be(3, 4), 3, ""},
      {"taken over", kTakenOver, "", 1, "Terminal term-1 was attached from another client.\r\n"},
      {"ended", kEnded, "", 0, "Terminal term-1 was ended.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_script([&](fake::WebSocketPeer& peer) {
      send(peer, kAttached);
      if (auto f = next(peer)) note(*f);
      send(peer, c.type, c.payload);
    });
    start({"enter", "box"});
    auto r = finish();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(seen_frames(), std::vector<std::string>{"resize 80x24"});
    EXPECT_TRUE(same_settings(before, r.attributes));
    if (c.notice.empty()) {
      EXPECT_EQ(r.output.find("Terminal term-1"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("Detached"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find(kRestore), std::string::npos) << r.output;
    } else {
      EXPECT_NE(r.output.find(c.notice + kRestore), std::string::npos) << r.output;
    }
  }
}

TEST_F(TerminalBinary, TerminationDetachesRestoresTheConsoleAndEndsWith143) {
  set_script([&](fake::WebSocketPeer& peer) {
    send(peer, kAttached);
    if (auto f = next(peer)) note(*f);
    proc->signal(SIGTERM);
  });
  start({"terminal", "box"});
  auto r = finish();

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 143) << r.output;
  EXPECT_EQ(seen_frames(), (std::vector<std::string>{"resize 80x24", "detach"}));
  EXPECT_TRUE(same_settings(before, r.attributes));
  EXPECT_NE(r.output.find("Detached terminal term-1. Resume within five minutes with:\r\n"
                          "  vorn enter box --session term-1\r\n" +
                          kRestore),
            std::string::npos)
      << r.output;
}

// The console's output is held from before the first signal, and the second is
// sent once the service has seen the detach, so the first has been taken (its
// trap stopped) while the binary is still in raw mode, blocked on its notice.
TEST_F(TerminalBinary, ASecondSignalWaitsUntilTheConsoleIsRestoredAndTheFirstSetsTheStatus) {
  struct Case {
    const char* name;
    int first, second;
    int status;
  } cases[] = {
      {"two terminations", SIGTERM, SIGTERM, 143},
      {"termination, then hang-up", SIGTERM, SIGHUP, 143},
      {"hang-up, then interrupt", SIGHUP, SIGINT, 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_script([&](fake::WebSocketPeer& peer) {
      send(peer, kAttached);
      if (auto f = next(peer)) note(*f);
      proc->hold_output();
      proc->signal(c.first);
      if (auto f = next(peer)) note(*f);
      proc->signal(c.second);
      proc->release_output();
    });
    start({"enter", "box"});
    auto r = finish();

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(seen_frames(), (std::vector<std::string>{"resize 80x24", "detach"}));
    EXPECT_TRUE(same_settings(before, r.attributes));
    EXPECT_NE(r.output.find("Detached terminal term-1. Resume within five minutes with:\r\n"
                            "  vorn enter box --session term-1\r\n" +
                            kRestore),
              std::string::npos)
        << "ends with: " << r.output.substr(r.output.size() > 300 ? r.output.size() - 300 : 0);
  }
}

TEST_F(TerminalBinary, RefusedWithoutAConsoleBeforeAnyRequest) {
  for (const auto& command : {"enter", "terminal"}) {
    SCOPED_TRACE(command);
    start({command, "box"}, /*stdout_to_pipe=*/true);
    auto r = proc->wait(10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("enter requires an interactive terminal"), std::string::npos) << r.output;
    EXPECT_TRUE(same_settings(before, r.attributes));
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorn
