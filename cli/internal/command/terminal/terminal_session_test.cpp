/*
 * Drives run_terminal_session end to end against a fake service and a pseudo-terminal, checking
 * which frames the client sends, how it reconnects and resumes, which notices and exit statuses it
 * gives, and that the console's settings come back afterwards. The fixture routes ticket POSTs to
 * the fake service and hands each WebSocket connection the next queued Script, then last_script
 * once the queue is empty. Scripts run on the service's thread and share the fixture through mu.
 * wait_scripts must run before a test reads what a script recorded. The seams shrink the timeouts
 * and record each reconnect delay through shorten, waiting actual_wait instead.
 */
#include "internal/command/terminal/terminal_session.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake_service/fake_service.hpp"
#include "internal/command/terminal/terminal_protocol.hpp"
#include "internal/output/output.hpp"
#include "platform/console/testing_pty.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;
namespace tf = terminal_frame;
using Script = std::function<void(fake::WebSocketPeer&)>;

// Encodes v as 8 big-endian bytes, most significant first; u64(41) is seven zero bytes and then a
// byte of 41, the form the output and exit frames lead with.
std::string u64(std::uint64_t v) {
  std::string s;
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  return s;
}

// The canned ticket reply for id, with a relative ws_url on the fake service's /ws/ route, so
// every dial lands in the WebSocket handler below.
std::string ticket(const std::string& id) {
  return R"({"id":")" + id + R"(","ticket":"tk","expires_at":"2026-01-01T00:00:00Z","ws_url":"/ws/)" + id +
         R"(?ticket=tk"})";
}

void send(fake::WebSocketPeer& peer, std::uint8_t type, const std::string& payload = "") {
  peer.send_binary(encode_terminal_frame(type, payload));
}

// The client's next frame that is not a keep-alive.
std::optional<TerminalFrame> next(fake::WebSocketPeer& peer) {
  // Loops past keep-alives, whose timing depends on the seams, so a script sees only the frames it
  // is checking.
  for (;;) {
    auto m = peer.receive(5s);
    // An empty result, from a 5 s silence or an ended connection, ends the `while (auto f =
    // next(peer))` loops in the scripts.
    if (!m) return std::nullopt;
    auto f = decode_terminal_frame(m->binary, m->data);
    if (!f) return std::nullopt;
    if (f->type != tf::kKeepAlive) return *f;
  }
}

// Compares the mode flags and every control character but not the line speeds, which is enough to
// show raw mode was undone.
bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

class TerminalSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    // Creation requests end in /terminals and always get term-1 with status 201; every other POST
    // under a computer is a resume ticket request, whose body is kept and whose reply comes from
    // the replaceable `resume` handler.
    fake.route("POST", "/api/computers/*", [this](const fake::Request& r) {
      if (r.path.ends_with("/terminals")) return fake::Reply::json(201, ticket("term-1"));
      std::lock_guard lock(mu);
      resume_bodies.push_back(r.body);
      return resume(r);
    });
    fake.route_websocket("/ws/*", [this](fake::WebSocketPeer& peer) {
      Script script;
      {
        std::lock_guard lock(mu);
        // Queued scripts are taken in connection order; after the queue runs out, each further
        // connection gets last_script, which may be empty and then does nothing.
        script = scripts.empty() ? last_script : scripts.front();
        if (!scripts.empty()) scripts.erase(scripts.begin());
        // Counted before the script runs, so wait_scripts waits for a connection that is still in
        // progress.
        ++connections;
      }
      if (script) script(peer);
      // Under the lock: the fixture, and this condition, may go as soon as it is released.
      std::lock_guard lock(mu);
      ++finished;
      scripts_cv.notify_all();
    });
  }

  // The session can return while a script is still reading the connection's
  // last frames on the service's thread: what a script records, and the
  // fixture it uses, are only safe to look at after this.
  void wait_scripts() {
    std::unique_lock lock(mu);
    // Waits until every started connection's script has returned; the 10 s limit turns a stuck
    // script into a failure instead of a hang.
    EXPECT_TRUE(scripts_cv.wait_for(lock, 10s, [this] { return finished == connections; }))
        << "a script did not end";
  }

  // Also covers tests that never call wait_scripts, so no script thread outlives the fixture it
  // captured.
  void TearDown() override { wait_scripts(); }

  api::Client client() {
    // HOME and XDG_CONFIG_HOME point nowhere, so no local configuration is read; the key comes
    // only from the environment.
    Env env{{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"VORN_API_KEY", "vk_test"}};
    return api::Client::make(env, fake.base_url()).value();
  }

  Dependencies deps() {
    Dependencies d;
    d.in = &in;
    d.out = &out;
    d.err = &err;
    // Both streams claim to be terminals; error_tty stays false, so no progress line is drawn
    // unless a test sets it.
    d.input_tty = d.output_tty = true;
    return d;
  }

  Result<int> run(TerminalOptions options, const Context& ctx = Context::background()) {
    // Defaults the computer name to "box", which is the name the resume hints and progress lines
    // below expect.
    if (options.computer.empty()) options.computer = "box";
    return run_terminal_session(ctx, client(), deps(), std::move(options), seams);
  }

  std::vector<std::chrono::milliseconds> recorded_waits() {
    std::lock_guard lock(mu);
    return waits;
  }

  fake::FakeService fake;
  console::testing::Pty pty;
  io::FdReader in{pty.terminal()};
  io::FdWriter out{pty.terminal()};
  io::StringWriter err;

  std::mutex mu;
  std::vector<Script> scripts;  // one per connection, in order
  Script last_script;           // for every connection after those
  int connections = 0;
  int finished = 0;
  std::condition_variable scripts_cv;
  std::vector<std::string> resume_bodies;
  std::function<fake::Reply(const fake::Request&)> resume = [](const fake::Request&) {
    return fake::Reply::json(200, ticket("term-1"));
  };
  std::vector<std::chrono::milliseconds> waits;
  // How long each shortened retry delay really lasts; tests raise it to let real time pass between
  // reconnects.
  std::chrono::milliseconds actual_wait = 1ms;
  TerminalSessionSeams seams{
      .connection = {.attach = 5s, .idle = 5s, .keep_alive = 5s, .write = 2s},
      .resize_poll = 10ms,
      .shorten =
          [this](std::chrono::milliseconds d) {
            // The requested delay is recorded under mu, because the session may call this from
            // another thread than the test's.
            std::lock_guard lock(mu);
            waits.push_back(d);
            return actual_wait;
          },
  };
};

// One connection: it attaches, the pty is resized, then "ab", the \x1D byte and "cd" are typed.
// The test expects two resize frames, an input frame holding only "ab", a detach frame, the resume
// hint on err and the console's settings and restore sequence back in place.
TEST_F(TerminalSessionTest, ResizeThenTypingThenDetachKeyWithTheResumeHintAndTheConsoleRestored) {
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.terminal(), &before), 0);
  std::vector<TerminalFrame> seen;
  scripts.push_back([&](fake::WebSocketPeer& peer) {
    send(peer, tf::kAttached);
    // The first frame after attaching is a resize for the pty's starting size of 80 by 24.
    if (auto f = next(peer)) seen.push_back(*f);  // the size at attachment
    winsize ws{};
    ws.ws_col = 132;
    ws.ws_row = 43;
    ::ioctl(pty.control(), TIOCSWINSZ, &ws);
    if (auto f = next(peer)) seen.push_back(*f);
    // The session treats \x1D as the detach key, so "cd" after it is never sent as input.
    pty.type("ab\x1D" "cd");
    while (auto f = next(peer)) seen.push_back(*f);
  });
  // The name has a blank, so the hint must quote it, as in 'my box'.
  auto status = run({.computer = "my box"});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 0);
  // seen is filled on the service's thread and is read only after this.
  wait_scripts();

  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, tf::kResize);
  EXPECT_EQ(seen[0].payload, terminal_resize_payload(80, 24));
  EXPECT_EQ(seen[1].type, tf::kResize);
  EXPECT_EQ(seen[1].payload, terminal_resize_payload(132, 43));
  EXPECT_EQ(seen[2].type, tf::kInput);
  EXPECT_EQ(seen[2].payload, "ab");
  EXPECT_EQ(seen[3].type, tf::kDetach);
  EXPECT_EQ(err.str(),
            "Detached terminal term-1. Resume within five minutes with:\r\n"
            "  vorn enter 'my box' --session term-1\r\n");

  termios after{};
  ASSERT_EQ(::tcgetattr(pty.terminal(), &after), 0);
  EXPECT_TRUE(same_settings(before, after));
  EXPECT_NE(pty.drain().find(kTerminalRestore), std::string::npos);
  // Bytes typed after the session are left for the next reader of the console.
  pty.type("z");
  char c = 0;
  EXPECT_EQ(::read(pty.terminal(), &c, 1), 1);
  EXPECT_EQ(c, 'z');
}

// The first connection never attaches, so the typed "ls\r" is held. The second attaches, receives
// it after its resize and then gets output with id 41 before dropping. The third resumes after
// that id and ends with an exit frame.
TEST_F(TerminalSessionTest, ResumesAfterTheLastOutputAndSendsHeldInputAfterTheResize) {
  pty.type("ls\r");
  std::vector<TerminalFrame> second;
  scripts.push_back([](fake::WebSocketPeer& peer) {
    // Never attaches, so the typed input is held for the next connection.
    std::this_thread::sleep_for(200ms);
    send(peer, tf::kDisconnect);
  });
  scripts.push_back([&](fake::WebSocketPeer& peer) {
    send(peer, tf::kAttached);
    for (int i = 0; i < 2; ++i) {
      if (auto f = next(peer)) second.push_back(*f);
    }
    // The 8-byte id 41 leads the output frame; the next resume body must carry it as after_id.
    send(peer, tf::kOutput, u64(41) + "hello");
    send(peer, tf::kDisconnect);
  });
  scripts.push_back([](fake::WebSocketPeer& peer) {
    send(peer, tf::kAttached);
    // The four bytes after the id end in 3, the exit status the run must return.
    send(peer, tf::kExit, u64(42) + std::string("\0\0\0\3", 4));
    (void)next(peer);
  });
  io::StringWriter remote;
  auto status = run({.remote_output = &remote});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 3);
  wait_scripts();
  EXPECT_EQ(err.str(), "");

  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].type, tf::kResize);
  EXPECT_EQ(second[1].type, tf::kInput);
  EXPECT_EQ(second[1].payload, "ls\r");
  // The first resume follows a connection with no output yet, so its body is empty; the second
  // names the output with id 41.
  EXPECT_EQ(resume_bodies, (std::vector<std::string>{"{}", R"({"after_id":41})"}));
  // Remote output reaches only the writer given for it; the restore still goes
  // to the console.
  EXPECT_EQ(remote.str(), "hello");
  const std::string console = pty.drain();
  EXPECT_EQ(console.find("hello"), std::string::npos);
  EXPECT_NE(console.find(kTerminalRestore), std::string::npos);
}

// Every connection drops at once and every resume answers 503, so the session keeps retrying until
// the 400 ms window runs out in real time.
TEST_F(TerminalSessionTest, GivesUpReconnectingWhenResumesKeepFailing) {
  last_script = [](fake::WebSocketPeer& peer) { send(peer, tf::kDisconnect); };
  resume = [](const fake::Request&) { return fake::Reply::json(503, R"({"detail":"starting"})"); };
  seams.reconnect_window = 400ms;
  auto status = run({});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "terminal could not reconnect within five minutes");
  // The recorded delays are the requested ones; each real wait lasts only actual_wait.
  const auto w = recorded_waits();
  // Starts at 250 ms and doubles, reaching 8000 ms on the sixth wait and staying there.
  const std::vector<std::chrono::milliseconds> doubling{250ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms};
  ASSERT_GE(w.size(), doubling.size());
  EXPECT_TRUE(std::equal(doubling.begin(), doubling.end(), w.begin()));
  EXPECT_TRUE(std::all_of(w.begin() + 6, w.end(), [](auto d) { return d == 8000ms; }));
}

// Six drops with a real 40 ms wait each take 240 ms, more than the 150 ms window.
TEST_F(TerminalSessionTest, EveryAttachmentRenewsTheReconnectWindow) {
  // Six attach-and-drop cycles take longer than the window in all, yet the
  // session goes on, each reconnect starting from the shortest delay.
  for (int i = 0; i < 6; ++i) {
    scripts.push_back([](fake::WebSocketPeer& peer) {
      send(peer, tf::kAttached);
      (void)next(peer);
      send(peer, tf::kDisconnect);
    });
  }
  last_script = [](fake::WebSocketPeer& peer) {
    send(peer, tf::kAttached);
    send(peer, tf::kExit, u64(1) + std::string(4, '\0'));
    (void)next(peer);
  };
  seams.reconnect_window = 150ms;
  actual_wait = 40ms;
  auto status = run({});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 0);
  // Each of the six reconnects was asked to wait 250 ms, showing the backoff restarts after every
  // attachment.
  EXPECT_EQ(recorded_waits(), std::vector<std::chrono::milliseconds>(6, 250ms));
}

// Each case runs a fresh session whose only connection attaches, answers the first frame with one
// frame type and then waits for the client's reply.
TEST_F(TerminalSessionTest, OutcomesAndTheirNotices) {
  struct Case {
    std::string name;
    Script script;
    std::function<fake::Reply(const fake::Request&)> resume;
    int status;
    std::string error;  // empty: no error
    std::string notice;
  };
  auto after_attach = [](std::uint8_t type, std::string payload) {
    return [=](fake::WebSocketPeer& peer) {
      send(peer, tf::kAttached);
      (void)next(peer);
      send(peer, type, payload);
      (void)next(peer);
    };
  };
  // An ended session exits with 0 and a taken-over one with 1, each with a notice; an input error
  // and a refused resume fail with the service's text and give no notice.
  const std::vector<Case> cases = {
      {"ended", after_attach(tf::kEnded, ""), nullptr, 0, "", "Terminal term-1 was ended.\r\n"},
      {"taken over", after_attach(tf::kTakenOver, ""), nullptr, 1, "",
       "Terminal term-1 was attached from another client.\r\n"},
      {"input error", after_attach(tf::kInputError, "disk full"), nullptr, 1, "disk full", ""},
      {"resume refused", after_attach(tf::kDisconnect, ""),
       [](const fake::Request&) { return fake::Reply::json(404, R"({"detail":"terminal session not found"})"); }, 1,
       "terminal session not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      // Resets the queue under mu, because an earlier case's script thread may still be finishing.
      scripts = {c.script};
      last_script = nullptr;
    }
    // A resume handler set here stays for the later cases; only the last case sets one.
    if (c.resume) resume = c.resume;
    // err keeps what earlier cases wrote, so only the text after this offset is compared.
    const std::size_t earlier = err.str().size();
    auto status = run({});
    if (c.error.empty()) {
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(*status, c.status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), c.error);
    }
    EXPECT_EQ(err.str().substr(earlier), c.notice);
  }
}

// Cancelling the context while attached must send a detach frame and return 130.
TEST_F(TerminalSessionTest, CancellationWhileConnectedDetachesWith130) {
  auto ctx = Context::background().with_cancel();
  bool detached = false;
  scripts.push_back([&](fake::WebSocketPeer& peer) {
    send(peer, tf::kAttached);
    (void)next(peer);
    ctx.cancel();
    auto f = next(peer);
    detached = f && f->type == tf::kDetach;
  });
  // A session id makes the first ticket a resume, not a creation.
  auto status = run({.session_id = "abc"}, ctx);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 130);
  wait_scripts();
  EXPECT_TRUE(detached);
  // The resumed session keeps its own id, whatever the ticket reply says.
  EXPECT_EQ(err.str(), "Detached terminal abc. Resume within five minutes with:\r\n"
                       "  vorn enter box --session abc\r\n");
}

// The script types the detach key before sending kAttached, so the session detaches while the
// progress line is still drawn.
TEST_F(TerminalSessionTest, ADetachBeforeAttachmentEndsTheProgressLineBeforeTheNotice) {
  scripts.push_back([&](fake::WebSocketPeer& peer) {
    pty.type("\x1D");
    (void)next(peer);  // the detach frame
  });
  Dependencies d = deps();
  d.error_tty = true;  // the progress line is drawn
  auto status = run_terminal_session(Context::background(), client(), d, {.computer = "box"}, seams);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 0);
  const std::string shown = err.str();
  const auto failed = shown.find("Failed to attach box");
  const auto notice = shown.find("Detached terminal term-1.");
  ASSERT_NE(failed, std::string::npos) << shown;
  ASSERT_NE(notice, std::string::npos) << shown;
  EXPECT_LT(failed, notice);
  // After the notice, the progress line must not be drawn again.
  EXPECT_EQ(shown.find("Opening box", notice), std::string::npos) << "the line was redrawn after the notice";
}

// The dial seam throws instead of returning an error, so only unwinding is left to restore the
// console.
TEST_F(TerminalSessionTest, AnExceptionUnwindingThroughTheSessionStillRestoresTheConsole) {
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.terminal(), &before), 0);
  seams.dial = [](const Context&, const std::string&) -> Result<std::unique_ptr<TerminalSocket>> {
    throw std::runtime_error("out of memory");
  };
  EXPECT_THROW((void)run({}), std::runtime_error);
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.terminal(), &after), 0);
  EXPECT_TRUE(same_settings(before, after));
  EXPECT_NE(pty.drain().find(kTerminalRestore), std::string::npos);
  // The console reader was stopped on the way out too.
  pty.type("q");
  char c = 0;
  EXPECT_EQ(::read(pty.terminal(), &c, 1), 1);
}

// A StringReader has no file descriptor, so the session must refuse to start, with exit code 2,
// and make no HTTP request.
TEST_F(TerminalSessionTest, StreamsThatAreNoDescriptorsAreRefusedBeforeAnyRequest) {
  io::StringReader text_in("");
  Dependencies d = deps();
  d.in = &text_in;
  auto status = run_terminal_session(Context::background(), client(), d, {.computer = "box"}, seams);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "enter requires an interactive terminal");
  const auto* detail = status.error().find<output::Error>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, "interactive_required");
  EXPECT_EQ(detail->exit_code, 2);
  EXPECT_TRUE(fake.requests().empty());
}

// The size the watcher starts from is the one when it was asked to watch: a
// change right after that is a change, however late its thread gets going.
TEST(TerminalResizeWatch, AChangeRightAfterTheStartIsReported) {
  // The watched size starts at 80 columns and is changed to 132 right after watch_resize returns,
  // before its thread has surely polled once.
  std::atomic<std::uint32_t> columns{80};
  TerminalInput input;
  auto waker = std::make_shared<TerminalWaker>();
  ASSERT_TRUE(waker->ok());
  input.set_waker(waker);
  auto stop = watch_resize([&] { return TerminalSize{columns.load(), 24}; }, input, 1ms);
  columns.store(132);
  const auto give_up = Context::Clock::now() + 10s;
  bool reported = false;
  while (!reported && Context::Clock::now() < give_up) {
    // The waker is cleared before the resize is checked, so a wake arriving between the check and
    // the wait is not lost.
    waker->clear();
    reported = input.take_resize();
    if (!reported) waker->wait_until(give_up);
  }
  // Stops the watcher before the captured columns goes out of scope.
  stop();
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace vorn::command
