/*
 * Tests the terminal frame codec, the handling of frames after attachment, whole connections over
 * a scripted socket and over the real WebSocket client, output back-pressure, and the input queue
 * and its reader. Wire is the state shared by a test and its FakeSocket: a test queues what the
 * service sends before running the connection, then inspects the frames written and every write
 * tried. The block and late hooks pause one write so that a canceller thread can end the context
 * at a known moment. FloodSocket and HeldConsole let the service outrun a console that has stopped
 * writing.
 */
#include "internal/command/terminal/terminal_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "fake_service/fake_service.hpp"
#include "internal/command/terminal/terminal_protocol.hpp"
#include "platform/io/io.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;
namespace tf = terminal_frame;

// Each int is narrowed to a char, so 0xFF becomes the byte 255. This lets tests spell frame
// headers and negative exit codes byte by byte.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Big-endian, most significant byte first: u64(9) is seven zero bytes followed by 9. Output ids
// and the fixed parts of exit and replay-gap payloads are built with it.
std::string u64(std::uint64_t v) {
  std::string s;
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  return s;
}

// What the service side of a fake connection sends and has received.
struct Wire {
  // Guards every field below. cv is notified on each change that a FakeSocket read, a blocked
  // write or a test thread waits on.
  std::mutex mu;
  std::condition_variable cv;
  // Served to reads in order. A failure queued here makes the read that reaches it return that
  // error.
  std::deque<Result<TerminalMessage>> incoming;
  std::vector<std::string> written;
  bool aborted = false;
  // Each write_binary compares the frame's first byte against fail_type, block_type and late_type.
  int fail_type = -1;  // writes of this frame type fail
  // The first write of this frame type blocks until its context ends or its
  // deadline passes, and then takes the connection down, as the WebSocket does.
  int block_type = -1;
  // Set when the blocking write has started; the canceller waits for it before cancelling.
  bool blocked = false;
  // The first write of this frame type is on its way until `interrupted` is
  // set, and then ends as the WebSocket's would: written, unless its context
  // has ended meanwhile, which takes the connection down.
  int late_type = -1;
  // Set when the late write has started; the canceller cancels once it sees this, then sets
  // interrupted.
  bool late = false;
  bool interrupted = false;
  // Every write tried: its frame type and the time it was given.
  std::vector<std::pair<int, Context::Clock::duration>> tried;

  // Appends under the lock and notifies after releasing it, which wakes a read blocked in cv.wait.
  void send(bool binary, std::string data) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(TerminalMessage{binary, std::move(data)});
    }
    cv.notify_all();
  }
  // With the default empty payload this is a header-only frame, such as the attached frame that
  // starts a connection.
  void send_frame(std::uint8_t type, std::string payload = "") { send(true, encode_terminal_frame(type, payload)); }
  // Makes the next read fail with `text`, as a dropped connection would. The connection reports
  // that text as its disconnect message.
  void cut(std::string text) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(fail(std::move(text)));
    }
    cv.notify_all();
  }
  // value() assumes every written message decodes. The connection only ever writes whole frames,
  // so a failure here would end the test.
  std::vector<TerminalFrame> sent() {
    std::lock_guard lock(mu);
    std::vector<TerminalFrame> frames;
    for (const auto& w : written) frames.push_back(decode_terminal_frame(true, w).value());
    return frames;
  }
};

// Keeps all state in the shared Wire, so the test can still inspect it after
// run_terminal_connection has destroyed the socket.
class FakeSocket final : public TerminalSocket {
 public:
  explicit FakeSocket(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  // Ignores the context and the size limit. The aborted flag is checked first, so once abort() has
  // run, messages still queued are never returned.
  Result<TerminalMessage> read(const Context&, std::size_t) override {
    std::unique_lock lock(wire_->mu);
    wire_->cv.wait(lock, [&] { return wire_->aborted || !wire_->incoming.empty(); });
    if (wire_->aborted) return fail("use of closed network connection");
    auto next = std::move(wire_->incoming.front());
    wire_->incoming.pop_front();
    return next;
  }
  // A deadline already in the past fails the test, since every write must get some time. The type
  // and the remaining time are recorded before any hook or failure, so even a write refused after
  // abort appears in `tried`.
  Status write_binary(const Context& ctx, std::string_view data, Context::Clock::time_point deadline) override {
    EXPECT_GT(deadline, Context::Clock::now());
    const int type = data.empty() ? -1 : static_cast<unsigned char>(data[0]);
    std::unique_lock lock(wire_->mu);
    wire_->tried.emplace_back(type, deadline - Context::Clock::now());
    // One-shot: clearing block_type means only the first matching write blocks. The lock is
    // released before waiting so reads and the canceller can take it. wait_until returning true
    // means the context ended; abort then wakes the connection's blocked read.
    if (type == wire_->block_type) {
      wire_->block_type = -1;
      wire_->blocked = true;
      wire_->cv.notify_all();
      lock.unlock();
      const bool ended = ctx.wait_until(deadline);
      abort();
      return fail(ended ? *ctx.err() : Error("i/o timeout"));
    }
    // Also one-shot. cv.wait releases the lock while waiting for `interrupted`. If the context has
    // not ended by then, the write falls through and is recorded as written.
    if (type == wire_->late_type) {
      wire_->late_type = -1;
      wire_->late = true;
      wire_->cv.notify_all();
      wire_->cv.wait(lock, [&] { return wire_->interrupted; });
      if (ctx.done()) {
        lock.unlock();
        abort();
        return fail(*ctx.err());
      }
    }
    // Any write after abort fails as on a closed socket. This applies to the detach tried after a
    // blocked write has taken the socket down.
    if (wire_->aborted) return fail("use of closed network connection");
    if (type == wire_->fail_type) return fail("broken pipe");
    wire_->written.emplace_back(data);
    return ok();
  }
  // Can be called repeatedly. The flag stays set, so later reads and writes keep failing.
  void abort() override {
    {
      std::lock_guard lock(wire_->mu);
      wire_->aborted = true;
    }
    wire_->cv.notify_all();
  }

 private:
  std::shared_ptr<Wire> wire_;
};

class TerminalConnectionTest : public ::testing::Test {
 protected:
  // The dialer captures the current `wire` by value. A test that replaces `wire` must call
  // connection() afterwards, or the new Wire is never used.
  TerminalConnection connection() {
    TerminalConnection c;
    c.address = "wss://api.test/terminal?ticket=tk";
    c.dial = [wire = wire](const Context&, const std::string&) -> Result<std::unique_ptr<TerminalSocket>> {
      return std::make_unique<FakeSocket>(wire);
    };
    c.out = &out;
    c.err = &err;
    c.input = &input;
    // Long enough never to fire unless a test shortens one.
    c.timers = TerminalTimers{.attach = 10s, .idle = 10s, .keep_alive = 10s, .write = 1s};
    return c;
  }

  // out, err and input live for the whole test. Within a looping test they accumulate across
  // cases, so an expected empty `out` means no case wrote any output.
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  TerminalInput input;
  io::StringWriter out, err;
};

// The header is the type byte followed by a 4-byte big-endian length. A resize payload is columns
// then rows, each a 4-byte big-endian value: 0x50 is 80 and 0x18 is 24. The 70,000-byte payload
// checks lengths beyond 16 bits.
TEST(TerminalProtocol, EncodesHeaderAndResizePayload) {
  EXPECT_EQ(encode_terminal_frame(tf::kInput, "ab"), bytes({1, 0, 0, 0, 2, 'a', 'b'}));
  EXPECT_EQ(encode_terminal_frame(tf::kKeepAlive, ""), bytes({4, 0, 0, 0, 0}));
  EXPECT_EQ(terminal_resize_payload(80, 24), bytes({0, 0, 0, 0x50, 0, 0, 0, 0x18}));
  std::string big(70'000, 'x');
  auto round = decode_terminal_frame(true, encode_terminal_frame(tf::kOutput, big));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->type, tf::kOutput);
  EXPECT_EQ(round->payload, big);
}

// A frame is valid only as a binary message whose 4-byte length equals the bytes after the 5-byte
// header. In "length in high byte", the declared length is 2^24 + 1 against a 1-byte payload.
TEST(TerminalProtocol, DecodesOnlyExactBinaryFrames) {
  struct Case {
    const char* name;
    bool binary;
    std::string message;
    bool valid;
  } cases[] = {
      {"empty payload", true, bytes({4, 0, 0, 0, 0}), true},
      {"payload", true, bytes({17, 0, 0, 0, 1, 'x'}), true},
      {"text message", false, bytes({4, 0, 0, 0, 0}), false},
      {"four bytes", true, bytes({4, 0, 0, 0}), false},
      {"empty message", true, "", false},
      {"length one more", true, bytes({17, 0, 0, 0, 2, 'x'}), false},
      {"length one less", true, bytes({17, 0, 0, 0, 0, 'x'}), false},
      {"length in high byte", true, bytes({17, 1, 0, 0, 1, 'x'}), false},
  };
  for (const auto& c : cases) {
    auto frame = decode_terminal_frame(c.binary, c.message);
    EXPECT_EQ(frame.has_value(), c.valid) << c.name;
    if (!frame) {
      EXPECT_EQ(frame.error().text(), "terminal received a malformed frame") << c.name;
    }
  }
}

// Every case starts from last output id 3. Output frames replace the id, and other frames keep it.
// The exit payload is an 8-byte id followed by a signed 4-byte code: FF FF FF FF gives -1, and the
// trailing byte 9 is tolerated. A replay gap carries the id, a byte count and a frame count.
TEST(TerminalProtocol, HandlesFramesAfterAttachment) {
  using K = TerminalOutcomeKind;
  struct Case {
    const char* name;
    TerminalFrame frame;
    bool stop;
    K kind;
    int exit_code;
    std::string message;
    std::optional<std::uint64_t> last;
    std::string out, err;
  } cases[] = {
      {"keep-alive keeps the id", {tf::kKeepAlive, ""}, false, K::kDisconnect, 0, "", 3, "", ""},
      {"output", {tf::kOutput, u64(9) + "hi\r\n"}, false, K::kDisconnect, 0, "", 9, "hi\r\n", ""},
      {"output id above 2^53", {tf::kOutput, u64(0xFFFFFFFFFFFFFFFFULL)}, false, K::kDisconnect, 0, "",
       0xFFFFFFFFFFFFFFFFULL, "", ""},
      {"exit -1", {tf::kExit, u64(12) + bytes({0xFF, 0xFF, 0xFF, 0xFF, 9})}, true, K::kExit, -1, "", 12, "", ""},
      {"exit 7", {tf::kExit, u64(5) + bytes({0, 0, 0, 7})}, true, K::kExit, 7, "", 5, "", ""},
      {"replay gap", {tf::kReplayGap, u64(20) + u64(4096) + bytes({0, 0, 0, 3})}, false, K::kDisconnect, 0, "", 20,
       "", "\r\nWarning: terminal replay dropped 3 frames (4096 bytes).\r\n"},
      {"output under 8 bytes", {tf::kOutput, "12345"}, true, K::kError, 1, "terminal received a truncated payload", 3,
       "", ""},
      {"exit under 12 bytes", {tf::kExit, u64(1) + "abc"}, true, K::kError, 1,
       "terminal received a truncated payload", 3, "", ""},
      {"gap under 20 bytes", {tf::kReplayGap, u64(1) + u64(2) + "abc"}, true, K::kError, 1,
       "terminal received a truncated payload", 3, "", ""},
      {"taken over", {tf::kTakenOver, "x"}, true, K::kTakenOver, 1, "", 3, "", ""},
      {"disconnect", {tf::kDisconnect, ""}, true, K::kDisconnect, 0, "", 3, "", ""},
      {"ended", {tf::kEnded, ""}, true, K::kEnded, 0, "", 3, "", ""},
      {"input error text", {tf::kInputError, "bad input"}, true, K::kError, 1, "bad input", 3, "", ""},
      {"input error empty", {tf::kInputError, ""}, true, K::kError, 1,
       "terminal input failed and may have been partially written", 3, "", ""},
      {"second attached", {tf::kAttached, ""}, true, K::kError, 1, "terminal received unsupported frame type 16", 3,
       "", ""},
      {"client type", {tf::kInput, "x"}, true, K::kError, 1, "terminal received unsupported frame type 1", 3, "",
       ""},
      {"unknown type", {255, ""}, true, K::kError, 1, "terminal received unsupported frame type 255", 3, "", ""},
  };
  // Kind, exit code and message are compared only for frames that stop the connection. For frames
  // that do not stop it, only the id and the written text matter.
  for (const auto& c : cases) {
    io::StringWriter out, err;
    auto step = handle_terminal_frame(c.frame, 3, out, err);
    EXPECT_EQ(step.stop, c.stop) << c.name;
    EXPECT_EQ(step.outcome.last_output_id, c.last) << c.name;
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
    if (c.stop) {
      EXPECT_EQ(step.outcome.kind, c.kind) << c.name;
      EXPECT_EQ(step.outcome.exit_code, c.exit_code) << c.name;
      EXPECT_EQ(step.outcome.message, c.message) << c.name;
    }
  }
}

// Any first frame other than an empty attached frame or a disconnect ends the connection
// unattached, with nothing written, not even the size. A disconnect first is a plain disconnect
// with exit 0.
TEST_F(TerminalConnectionTest, OnlyAnEmptyAttachedFrameOrADisconnectIsAcceptedFirst) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string payload;
    TerminalOutcomeKind kind;
    int exit_code;
    std::string message;
  } cases[] = {
      {"keep-alive", tf::kKeepAlive, "", TerminalOutcomeKind::kError, 1, "terminal did not confirm attachment"},
      {"attached with payload", tf::kAttached, "x", TerminalOutcomeKind::kError, 1,
       "terminal did not confirm attachment"},
      {"output", tf::kOutput, u64(1) + "x", TerminalOutcomeKind::kError, 1, "terminal did not confirm attachment"},
      {"disconnect", tf::kDisconnect, "", TerminalOutcomeKind::kDisconnect, 0, ""},
  };
  for (const auto& c : cases) {
    wire = std::make_shared<Wire>();
    wire->send_frame(c.type, c.payload);
    auto outcome = run_terminal_connection(connection());
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
    EXPECT_FALSE(outcome.attached) << c.name;
    EXPECT_TRUE(wire->sent().empty()) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

// After attachment, a malformed message or a failed read is a disconnect with exit 0, not an
// error, so the reconnect loop can try again. In "length one more", the header claims 10 bytes but
// 9 follow.
TEST_F(TerminalConnectionTest, MalformedMessagesAndReadFailuresDisconnect) {
  struct Case {
    const char* name;
    bool binary;
    std::string message;
  } cases[] = {
      {"text message", false, bytes({4, 0, 0, 0, 0})},
      {"four bytes", true, bytes({4, 0, 0, 0})},
      {"length one more", true, bytes({17, 0, 0, 0, 10}) + u64(1) + "x"},
      {"length one less", true, bytes({17, 0, 0, 0, 8}) + u64(1) + "x"},
  };
  for (const auto& c : cases) {
    wire = std::make_shared<Wire>();
    wire->send_frame(tf::kAttached);
    wire->send(c.binary, c.message);
    auto outcome = run_terminal_connection(connection());
    EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDisconnect) << c.name;
    EXPECT_EQ(outcome.exit_code, 0) << c.name;
    EXPECT_EQ(outcome.message, "terminal received a malformed frame") << c.name;
    EXPECT_TRUE(outcome.attached) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }

  // The output with id 7 is read before the cut. The failure's text becomes the message, and id 7
  // is carried out for the next attempt's replay.
  wire = std::make_shared<Wire>();
  wire->send_frame(tf::kAttached);
  wire->send_frame(tf::kOutput, u64(7) + "a");
  wire->cut("connection reset by peer");
  auto outcome = run_terminal_connection(connection());
  EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDisconnect);
  EXPECT_EQ(outcome.message, "connection reset by peer");
  EXPECT_EQ(outcome.last_output_id, 7u);
}

// Each carried chunk counts its bytes plus the 5-byte frame header, 1 + 5 and 2 + 5. The size goes
// out first, 80 by 24 because console_size is empty, then each carried chunk as its own input
// frame. All of them are sent before output is followed.
TEST_F(TerminalConnectionTest, AttachSendsSizeThenCarriedInputThenFollowsOutput) {
  wire->send_frame(tf::kAttached);
  for (std::uint64_t id : {7, 8, 9}) wire->send_frame(tf::kOutput, u64(id) + std::to_string(id));
  wire->send_frame(tf::kExit, u64(9) + bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  auto c = connection();
  c.unsent = {"x", "yz"};
  c.unsent_bytes = 1 + 5 + 2 + 5;
  int attached_calls = 0;
  c.on_attach = [&] { ++attached_calls; };

  auto outcome = run_terminal_connection(std::move(c));
  EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kExit);
  EXPECT_EQ(outcome.exit_code, -1);
  EXPECT_TRUE(outcome.attached);
  EXPECT_EQ(outcome.last_output_id, 9u);
  EXPECT_TRUE(outcome.unsent.empty());
  EXPECT_EQ(outcome.unsent_bytes, 0u);
  EXPECT_EQ(attached_calls, 1);
  EXPECT_EQ(out.str(), "789");

  auto sent = wire->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type, tf::kResize);
  EXPECT_EQ(sent[0].payload, bytes({0, 0, 0, 0x50, 0, 0, 0, 0x18}));
  EXPECT_EQ(sent[1].payload, "x");
  EXPECT_EQ(sent[2].payload, "yz");
}

// The chunk is cut at the detach key: "ab" is sent as input and the detach frame follows. The "cd"
// after the key is neither sent nor carried, since unsent comes back empty. A detach by key exits
// 0.
TEST_F(TerminalConnectionTest, DetachKeySendsTheInputBeforeItThenDetaches) {
  wire->send_frame(tf::kAttached);
  auto c = connection();
  c.console_size = [] { return TerminalSize{132, 43}; };
  c.on_attach = [&] { input.push_chunk(std::string("ab\x1D") + "cd", Context::background()); };

  auto outcome = run_terminal_connection(std::move(c));
  EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDetach);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.message, "");
  EXPECT_TRUE(outcome.unsent.empty());
  auto sent = wire->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload, terminal_resize_payload(132, 43));
  EXPECT_EQ(sent[1].type, tf::kInput);
  EXPECT_EQ(sent[1].payload, "ab");
  EXPECT_EQ(sent[2].type, tf::kDetach);
  EXPECT_EQ(sent[2].payload, "");
}

TEST_F(TerminalConnectionTest, UnsentInputIsBoundedAtItsExactLimit) {
  // Not attached: everything typed waits. 100 chunks of 650 bytes count 65,500;
  // 31 more bytes reach 65,536 exactly, one more byte does not fit.
  std::thread typist([&] {
    for (int i = 0; i < 100; ++i) input.push_chunk(std::string(650, 'a'), Context::background());
    input.push_chunk(std::string(31, 'b'), Context::background());
    input.push_chunk(std::string(32, 'c'), Context::background());
  });
  // No attached frame ever arrives, so every chunk waits as unsent. The chunk that would pass
  // 65,536 ends the connection as a detach with exit 1 and is not kept. The only frame written is
  // the detach; no size is sent before attachment.
  auto outcome = run_terminal_connection(connection());
  typist.join();
  EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDetach);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.message, "terminal input buffer filled while reconnecting or backpressured");
  EXPECT_EQ(outcome.unsent.size(), 101u);
  EXPECT_EQ(outcome.unsent.back(), std::string(31, 'b'));
  EXPECT_EQ(outcome.unsent_bytes, kTerminalUnsentLimit);
  auto sent = wire->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, tf::kDetach);
}

// With keep-alives every 20 ms and an idle limit of 120 ms, at least two keep-alives go out before
// silence is declared. That shows writes do not reset the idle timer.
TEST_F(TerminalConnectionTest, TimersEndTheConnection) {
  // Attached but silent: the client's own keep-alives do not count as traffic.
  wire->send_frame(tf::kAttached);
  auto c = connection();
  c.timers.idle = 120ms;
  c.timers.keep_alive = 20ms;
  const auto started = Context::Clock::now();
  auto outcome = run_terminal_connection(std::move(c));
  EXPECT_GE(Context::Clock::now() - started, 120ms);
  EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDisconnect);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.message, "terminal stopped responding");
  EXPECT_TRUE(outcome.attached);
  int keep_alives = 0;
  for (const auto& f : wire->sent()) keep_alives += f.type == tf::kKeepAlive;
  EXPECT_GE(keep_alives, 2);

  // A fresh Wire with no frames: the 30 ms attach limit expires before any attachment, and the
  // connection ends as a timed-out disconnect.
  wire = std::make_shared<Wire>();
  c = connection();
  c.timers.attach = 30ms;
  outcome = run_terminal_connection(std::move(c));
  EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDisconnect);
  EXPECT_EQ(outcome.message, "terminal connection timed out");
  EXPECT_FALSE(outcome.attached);
}

// Cancelling from on_attach ends the context right after attachment. The connection detaches with
// exit 130, and the detach is the last frame written.
TEST_F(TerminalConnectionTest, CancellationDetachesWith130) {
  wire->send_frame(tf::kAttached);
  auto c = connection();
  c.ctx = Context::background().with_cancel();
  c.on_attach = [ctx = c.ctx] { ctx.cancel(); };
  auto outcome = run_terminal_connection(std::move(c));
  EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDetach);
  EXPECT_EQ(outcome.exit_code, 130);
  auto sent = wire->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().type, tf::kDetach);
}

// An interruption while a write is stuck ends the connection as the
// cancellation it is once the short grace for the write is over, not at the
// write's own limit, with one more detach tried under a short limit of its own.
TEST_F(TerminalConnectionTest, CancellationDuringABlockedWriteDetachesWith130WithinTheGrace) {
  struct Case {
    const char* name;
    std::uint8_t blocked;
  } cases[] = {
      {"the size at attachment", tf::kResize},
      {"carried input", tf::kInput},
      {"a keep-alive", tf::kKeepAlive},
      {"the detach key's detach", tf::kDetach},
  };
  // Each case blocks a different first write. The canceller cancels once the write is blocked.
  // With the write limit at 30 s, returning within 15 s shows that the cancellation grace, not the
  // write limit, ended the wait. The final detach is tried with at most the 1-second
  // detach_after_cancel left.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    wire = std::make_shared<Wire>();
    wire->block_type = k.blocked;
    wire->send_frame(tf::kAttached);
    auto c = connection();
    c.ctx = Context::background().with_cancel();
    c.timers.write = 30s;  // far beyond any wait below
    if (k.blocked == tf::kInput) {
      c.unsent = {"ls\r"};
      // The 3 bytes of "ls\r" plus the 5-byte frame header.
      c.unsent_bytes = 8;
    }
    // The size frame is written first without blocking, so the 10 ms keep-alive becomes the write
    // that blocks.
    if (k.blocked == tf::kKeepAlive) c.timers.keep_alive = 10ms;
    // The detach key arrives after attachment, so the detach frame is the write that blocks.
    if (k.blocked == tf::kDetach) c.on_attach = [&] { input.push_chunk("\x1D", Context::background()); };
    std::thread canceller([wire = wire, ctx = c.ctx] {
      {
        std::unique_lock lock(wire->mu);
        EXPECT_TRUE(wire->cv.wait_for(lock, 10s, [&] { return wire->blocked; })) << "no write blocked";
      }
      ctx.cancel();
    });
    const auto started = Context::Clock::now();
    auto outcome = run_terminal_connection(std::move(c));
    canceller.join();
    EXPECT_LT(Context::Clock::now() - started, 15s) << "waited for the write's own limit";
    EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDetach);
    EXPECT_EQ(outcome.exit_code, 130);
    EXPECT_EQ(outcome.message, "");
    std::lock_guard lock(wire->mu);
    ASSERT_GE(wire->tried.size(), 2u);
    EXPECT_EQ(wire->tried.back().first, tf::kDetach);
    EXPECT_GT(wire->tried.back().second, 0s);
    EXPECT_LE(wire->tried.back().second, 1s);
  }
}

// The frame being written when the command is interrupted is already on its
// way to the service: it finishes, and the detach follows it on the same
// connection rather than finding it torn down.
TEST_F(TerminalConnectionTest, AWriteOnItsWayAtCancellationFinishesAndTheDetachFollows) {
  struct Case {
    const char* name;
    std::uint8_t late;
  } cases[] = {
      {"the size at attachment", tf::kResize},
      {"carried input", tf::kInput},
      {"a keep-alive", tf::kKeepAlive},
  };
  // Each late write finishes after the cancellation because the context ends only while it is on
  // its way. The detach must then follow it on the same socket. The 30 s grace keeps the wait for
  // `interrupted` from being cut short.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    wire = std::make_shared<Wire>();
    wire->late_type = k.late;
    wire->send_frame(tf::kAttached);
    auto c = connection();
    c.ctx = Context::background().with_cancel();
    // Far beyond the moments the write below takes after the interruption.
    c.timers.detach_after_cancel = 30s;
    if (k.late == tf::kInput) {
      c.unsent = {"ls\r"};
      c.unsent_bytes = 8;
    }
    if (k.late == tf::kKeepAlive) c.timers.keep_alive = 10ms;
    std::thread canceller([wire = wire, ctx = c.ctx] {
      {
        std::unique_lock lock(wire->mu);
        EXPECT_TRUE(wire->cv.wait_for(lock, 10s, [&] { return wire->late; })) << "no write on its way";
      }
      ctx.cancel();
      {
        std::lock_guard lock(wire->mu);
        wire->interrupted = true;
      }
      wire->cv.notify_all();
    });
    auto outcome = run_terminal_connection(std::move(c));
    canceller.join();
    EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDetach);
    EXPECT_EQ(outcome.exit_code, 130);
    auto sent = wire->sent();
    ASSERT_GE(sent.size(), 2u);
    // The late frame is second to last, so it was written in full and only the detach came after
    // it.
    EXPECT_EQ(sent[sent.size() - 2].type, k.late);
    EXPECT_EQ(sent.back().type, tf::kDetach);
  }
}

TEST_F(TerminalConnectionTest, FailuresOutsideTheFrames) {
  {
    // An input write that fails drops the unsent input: it may have been half sent.
    wire->fail_type = tf::kInput;
    wire->send_frame(tf::kAttached);
    auto c = connection();
    c.unsent = {"ls\r"};
    c.unsent_bytes = 8;
    auto outcome = run_terminal_connection(std::move(c));
    EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kError);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.message, "terminal input write failed and may have been partially written: broken pipe");
    EXPECT_TRUE(outcome.unsent.empty());
    EXPECT_EQ(outcome.unsent_bytes, 0u);
  }
  {
    // The error is queued before the run, so the connection ends with it as an error, exit 1, with
    // the reader's text unchanged.
    wire = std::make_shared<Wire>();
    ASSERT_TRUE(input.push_error(Error("read /dev/stdin: input/output error"), Context::background()));
    auto outcome = run_terminal_connection(connection());
    EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kError);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.message, "read /dev/stdin: input/output error");
  }
  {
    // The dial error names the address; its ticket never reaches the message.
    auto c = connection();
    c.address = "wss://api.test/terminal?ticket=s3cr%2Bt&x=1";
    c.unsent = {"kept"};
    c.unsent_bytes = 9;
    c.dial = [](const Context&, const std::string& address) -> Result<std::unique_ptr<TerminalSocket>> {
      return fail("dial " + address + ": connection refused");
    };
    auto outcome = run_terminal_connection(std::move(c));
    EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDisconnect);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.message.find("s3cr"), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("connection refused"), std::string::npos);
    EXPECT_EQ(outcome.unsent.size(), 1u);
    EXPECT_EQ(outcome.unsent_bytes, 9u);
  }
}

// The connection over the real WebSocket client and a real loopback peer: the
// frames both ways, the output written unchanged, and a peer that goes silent
// after attaching is noticed although the client keeps writing keep-alives.
TEST(TerminalConnectionOverWebSocket, RunsTheProtocolEndToEnd) {
  // An output message of exactly the largest size the connection accepts, 16 MiB.
  constexpr std::size_t kLargest = 16 * 1024 * 1024;
  // The header, the 8-byte id and the filler add up to exactly 16 MiB, the largest message the
  // connection accepts.
  const std::string largest =
      encode_terminal_frame(tf::kOutput, u64(6) + std::string(kLargest - kTerminalFrameHeader - 8, 'z'));
  ASSERT_EQ(largest.size(), kLargest);
  fake::FakeService service;
  std::mutex mu;
  std::vector<TerminalFrame> received;
  // The peer attaches and sends the largest output first. It then answers every input frame with
  // an echo as output id 7, followed by an exit with code 3 and id 8. The loop ends when a receive
  // times out or a frame does not decode.
  service.route_websocket("/term", [&](fake::WebSocketPeer& peer) {
    peer.send_binary(encode_terminal_frame(tf::kAttached, ""));
    peer.send_binary(largest);
    for (;;) {
      auto m = peer.receive(5s);
      if (!m) return;
      auto f = decode_terminal_frame(m->binary, m->data);
      if (!f) return;
      {
        std::lock_guard lock(mu);
        received.push_back(*f);
      }
      if (f->type == tf::kInput) {
        peer.send_binary(encode_terminal_frame(tf::kOutput, u64(7) + "echo:" + f->payload));
        peer.send_binary(encode_terminal_frame(tf::kExit, u64(8) + bytes({0, 0, 0, 3})));
      }
    }
  });
  TerminalInput input;
  io::StringWriter out, err;
  TerminalConnection c;
  // The ticket travels only in the query. The check on the upgrade request below shows no
  // Authorization header is added.
  c.address = "ws://127.0.0.1:" + std::to_string(service.port()) + "/term?ticket=tk";
  c.dial = websocket_terminal_dialer(5s);
  c.out = &out;
  c.err = &err;
  c.input = &input;
  c.console_size = [] { return TerminalSize{100, 30}; };
  c.unsent = {"ls\r"};
  c.unsent_bytes = 8;
  auto outcome = run_terminal_connection(std::move(c));
  EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kExit);
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_EQ(outcome.last_output_id, 8u);
  // Compared without printing: on a mismatch gtest would show 16 MiB.
  EXPECT_TRUE(out.str() == largest.substr(kTerminalFrameHeader + 8) + "echo:ls\r") << out.str().size() << " bytes";
  std::lock_guard lock(mu);
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0].type, tf::kResize);
  EXPECT_EQ(received[0].payload, terminal_resize_payload(100, 30));
  EXPECT_EQ(received[1].type, tf::kInput);
  EXPECT_EQ(received[1].payload, "ls\r");
  auto upgrade = service.requests().front();
  EXPECT_FALSE(upgrade.header("Authorization").has_value());

  // The peer attaches, then reads and discards until a receive waits 2 s. The client's keep-alives
  // reach it, but nothing comes back, so the 150 ms idle limit ends the connection.
  service.route_websocket("/silent", [](fake::WebSocketPeer& peer) {
    peer.send_binary(encode_terminal_frame(tf::kAttached, ""));
    while (peer.receive(2s)) {
    }
  });
  TerminalConnection s;
  s.address = "ws://127.0.0.1:" + std::to_string(service.port()) + "/silent";
  s.dial = websocket_terminal_dialer(5s);
  s.out = &out;
  s.err = &err;
  s.input = &input;
  s.timers = TerminalTimers{.attach = 5s, .idle = 150ms, .keep_alive = 20ms, .write = 1s};
  outcome = run_terminal_connection(std::move(s));
  EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDisconnect);
  EXPECT_EQ(outcome.message, "terminal stopped responding");
  EXPECT_TRUE(outcome.attached);

  // Nobody listening: a dial failure is a disconnect, and the ticket stays out of it.
  TerminalConnection d;
  d.address = "ws://127.0.0.1:1/term?ticket=s3cret";
  // The 2-second handshake bound caps the dial if the port does not refuse at once.
  d.dial = websocket_terminal_dialer(2s);
  d.out = &out;
  d.err = &err;
  d.input = &input;
  outcome = run_terminal_connection(std::move(d));
  EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kDisconnect);
  EXPECT_FALSE(outcome.message.empty());
  EXPECT_EQ(outcome.message.find("s3cret"), std::string::npos) << outcome.message;
}

// A console that writes nothing until released.
class HeldConsole final : public io::Writer {
 public:
  // Marks that a write has begun, then blocks every write until release(). After release, writes
  // append in call order.
  Status write(std::string_view data) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.wait(lock, [&] { return released_; });
    text_.append(data);
    return ok();
  }
  bool entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
  std::string text_;
};

// A service that attaches, sends `count` output frames of `size` bytes each as
// fast as they are read, then the exit; it counts the reads.
class FloodSocket final : public TerminalSocket {
 public:
  // The frame size and count are fixed per socket. `reads_` counts every read, including ones that
  // block after the exit.
  FloodSocket(std::size_t size, std::uint64_t count) : size_(size), count_(count) {}

  // Each frame is filled with one letter chosen by id mod 26. Lost, repeated or reordered frames
  // therefore change the console text.
  static std::string output(std::uint64_t id, std::size_t size) {
    return std::string(size, static_cast<char>('a' + id % 26));
  }

  // Read n returns the attached frame for n = 0, output id n for 1 through count, and the exit
  // with id count + 1 next. Later reads block until abort. With count 4, reads 0 to 5 return
  // frames.
  Result<TerminalMessage> read(const Context&, std::size_t) override {
    std::unique_lock lock(mu_);
    const std::uint64_t n = reads_++;
    if (n == 0) return TerminalMessage{true, encode_terminal_frame(tf::kAttached, "")};
    if (n <= count_) return TerminalMessage{true, encode_terminal_frame(tf::kOutput, u64(n) + output(n, size_))};
    if (n == count_ + 1) return TerminalMessage{true, encode_terminal_frame(tf::kExit, u64(n) + bytes({0, 0, 0, 0}))};
    cv_.wait(lock, [&] { return aborted_; });
    return fail("use of closed network connection");
  }
  // Writes succeed and are discarded; this socket only tests the output direction.
  Status write_binary(const Context&, std::string_view, Context::Clock::time_point) override { return ok(); }
  void abort() override {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
    }
    cv_.notify_all();
  }
  std::uint64_t reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::size_t size_;
  std::uint64_t count_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t reads_ = 0;
  bool aborted_ = false;
};

TEST(TerminalConnectionBackPressure, OutputWaitingForTheConsoleIsBoundedByBytesAndArrivesInOrder) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t count;
  } cases[] = {
      {"64 KiB frames", 64 * 1024, 200},
      {"1 MiB frames", 1024 * 1024, 40},
      {"frames larger than the bound", 6 * 1024 * 1024, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FloodSocket* flood = nullptr;
    HeldConsole console;
    io::StringWriter err;
    TerminalInput input;
    TerminalConnection c;
    c.dial = [&](const Context&, const std::string&) -> Result<std::unique_ptr<TerminalSocket>> {
      auto socket = std::make_unique<FloodSocket>(k.size, k.count);
      flood = socket.get();
      return std::unique_ptr<TerminalSocket>(std::move(socket));
    };
    c.out = &console;
    c.err = &err;
    c.input = &input;
    c.timers = TerminalTimers{.attach = 60s, .idle = 60s, .keep_alive = 60s, .write = 1s};

    std::mutex mu;
    std::condition_variable reported;
    std::size_t most_queued = 0;
    std::optional<std::uint64_t> reads_while_held;
    // Called each time the frame reader stops reading. reads_while_held is fixed at the first
    // report after the console has blocked, when the reader has read all it will before release.
    c.on_output_backlog = [&](std::size_t queued) {
      // Once the console holds a write, nothing is taken any more: the reader
      // stops here for good until the console is released.
      const bool held = console.entered();
      std::lock_guard lock(mu);
      most_queued = std::max(most_queued, queued);
      if (held && !reads_while_held) reads_while_held = flood->reads();
      reported.notify_all();
    };

    auto running = std::async(std::launch::async, [&] { return run_terminal_connection(std::move(c)); });
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(reported.wait_for(lock, 30s, [&] { return reads_while_held.has_value(); }))
          << "the reader never waited for the console";
    }
    // Each waiting frame costs its payload, the 8-byte id and the per-frame overhead. For 64 KiB
    // frames the cost is 65,608, so 4,194,304 / 65,608 gives 63 that fit. For 1 MiB frames, 3 fit.
    // For 6 MiB frames, max makes it 1.
    const std::size_t cost = k.size + 8 + kTerminalFrameOverhead;
    const std::uint64_t fits = std::max<std::uint64_t>(1, kTerminalQueueBytes / cost);
    {
      std::lock_guard lock(mu);
      // The queue may exceed its bound only by a single frame larger than the bound, which passes
      // when nothing else waits.
      EXPECT_LE(most_queued, std::max(kTerminalQueueBytes, cost));
      // The attachment, the frame the console is writing, those queued and the
      // one the reader holds.
      if (reads_while_held) {
        EXPECT_LE(*reads_while_held, fits + 3);
      }
    }
    console.release();
    auto outcome = running.get();
    EXPECT_EQ(outcome.kind, TerminalOutcomeKind::kExit);
    // The exit frame's id, count + 1, is the last id seen.
    EXPECT_EQ(outcome.last_output_id, k.count + 1);

    std::string expected;
    for (std::uint64_t id = 1; id <= k.count; ++id) expected += FloodSocket::output(id, k.size);
    const std::string got = console.text();
    ASSERT_EQ(got.size(), expected.size());
    // std::mismatch gives the first differing byte instead of printing strings of many megabytes.
    const auto diff = std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
    EXPECT_EQ(diff, static_cast<std::ptrdiff_t>(got.size())) << "the output differs from byte " << diff;
  }
}

// A producer waiting for room leaves when a slot frees or its stop context ends,
// whether that happens while it waits or before it came.
TEST(TerminalInputQueue, AFullQueueReleasesItsProducerOnRoomOrStop) {
  enum class Then { kTake, kStop, kStoppedBefore };
  struct Case {
    const char* name;
    Then then;
    bool put_in;
  } cases[] = {
      {"a slot frees", Then::kTake, true},
      {"the stop context ends", Then::kStop, false},
      {"the stop context had ended", Then::kStoppedBefore, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TerminalInput input;
    // Fills all 32 slots, so the next push must wait.
    for (std::size_t i = 0; i < TerminalInput::kChunkSlots; ++i) {
      ASSERT_TRUE(input.push_chunk(std::to_string(i), Context::background()));
    }
    auto stop = Context::background().with_cancel();
    if (k.then == Then::kStoppedBefore) stop.cancel();
    // The push runs on its own thread because it blocks while the queue is full. `stop` was
    // already cancelled in the last case.
    auto pushed = std::async(std::launch::async, [&] { return input.push_chunk("last", stop); });
    // Usually long enough for the producer to be waiting; the outcome is the same if not.
    std::this_thread::sleep_for(20ms);
    if (k.then == Then::kTake) {
      EXPECT_EQ(input.take_chunk(), "0");
    }
    if (k.then == Then::kStop) stop.cancel();
    ASSERT_EQ(pushed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pushed.get(), k.put_in);
    std::vector<std::string> left;
    while (auto chunk = input.take_chunk()) left.push_back(*chunk);
    // After a take, the queue holds "1" through "31" and then "last". When the push gives up, the
    // last fill chunk, "31", stays at the end.
    EXPECT_EQ(left.back(), k.put_in ? "last" : "31");
  }
}

TEST(TerminalInputReader, CopiesEachReadThenReportsTheEnd) {
  TerminalInput queues;
  // The five bytes come back in one read as one chunk. The next read's end of input becomes an
  // EndOfInput error in the error queue.
  io::StringReader in("hello");
  read_terminal_input(in, queues, Context::background());
  EXPECT_EQ(queues.take_chunk(), "hello");
  EXPECT_FALSE(queues.take_chunk());
  auto err = queues.take_error();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is<EndOfInput>());
}

}  // namespace
}  // namespace vorn::command
