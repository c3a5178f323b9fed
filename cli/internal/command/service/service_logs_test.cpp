/*
 * Runs the `service logs` command end to end against a fake server and checks its exit status,
 * standard output and standard error. The ServiceLogsTest fixture routes an NDJSON reply of timed
 * chunks to the logs path for computer "box", then runs the CLI with the given flags. The cases
 * cover several things: framing (chunks that split a frame, CRLF, blank lines, the line length
 * limit), how each frame type prints in human and JSON mode, and which terminal frame decides the
 * status. Other tests cover the query built from the flags, argument checks that refuse before any
 * request, and cancellation of a stream the server holds open.
 */
#include "internal/command/service/service_logs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/command/computer/computer_test_fixture.hpp"
#include "internal/command/exec/exec_stream.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Every test routes GET to this path, and the query test expects the request target to be this
// path, "?" and the query.
constexpr std::string_view kPath = "/api/computers/box/service/logs";
// The in-stream error frame written to standard output in JSON mode when a line fails the frame
// checks, including the first line when it is an object.
const std::string kBadFrame =
    R"({"type":"error","success":false,"code":"invalid_response","error":"server returned an invalid service log frame"})"
    "\n";
// The same failure as the ordinary error envelope on standard error, without "type"; used when the
// first line is not a JSON object at all.
const std::string kBadFrameEnvelope =
    R"({"success":false,"code":"invalid_response","error":"server returned an invalid service log frame"})"
    "\n";
// The last frame in JSON mode when --follow is given and the stream ends with no exit frame.
const std::string kEndedFrame =
    R"({"type":"error","success":false,"code":"invalid_response","error":"service log stream ended before exit frame"})"
    "\n";

// A stdout frame with its keys in sorted order, so it is written back as it came.
std::string out_frame(std::string_view text) {
  // For "x" this gives {"id":1,"stdout":"x","type":"stdout"} and a line feed; text is pasted in
  // raw, so it must need no JSON escaping.
  return R"({"id":1,"stdout":")" + std::string(text) + R"(","type":"stdout"})" + "\n";
}

class ServiceLogsTest : public testing::ComputerCommandTest {
 protected:
  // Serves the pieces as a chunked body, a little apart, and runs the command.
  testing::CommandOutcome logs(const std::vector<std::string>& pieces, std::vector<std::string> flags) {
    fake::Reply reply;
    reply.headers = {{"Content-Type", "application/x-ndjson"}};
    // Each piece is its own chunk sent 2 ms after the previous one, so a frame split across two
    // pieces reaches the reader in separate reads.
    for (const auto& p : pieces) reply.chunks.push_back({p, 2ms});
    // Routed again on every call, so each run sees only its own pieces.
    fake.route("GET", std::string(kPath), reply);
    // The command line is "service logs box" followed by the case's flags.
    std::vector<std::string> args = {"service", "logs", "box"};
    args.insert(args.end(), flags.begin(), flags.end());
    return vorn(args);
  }
};

// Table of streams and flags. In JSON mode, exit frames come back with sorted keys and "success"
// set from exit_code. Error frames keep code and error as sent, blanks included, but lose id and
// timestamp. In human mode, error text and an exit frame's "error" go to standard error, one per
// line.
TEST_F(ServiceLogsTest, FramesFlagsAndTheEnd) {
  // A nonzero exit code of 3 still ends the command with status 1, not 3.
  const std::string exit3 = R"({"type":"exit","id":9,"exit_code":3})"
                            "\n";
  // name labels failures; pieces are the chunks; out and err are the exact expected streams.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> flags;
    int status;
    std::string out, err;
  } cases[] = {
      {"raw output, a type with blanks, a frame split across chunks",
       {R"({"type":" stdout ","id":1,"stdout":"a\u001b[0m"})"
        "\n{\"type\":\"stderr\",\"id\":2,",
        R"("stderr":"b"})"
        "\n"},
       {}, 0, "a\x1b[0m", "b"},
      {"output ending without an exit frame is a success without --follow", {out_frame("x")}, {}, 0, "x", ""},
      {"... and a failure with it", {out_frame("x")}, {"--follow"}, 1, "x",
       "Error: service log stream ended before exit frame\n"},
      {"... written as the last frame in JSON mode", {out_frame("x")}, {"--follow", "--json"}, 1,
       out_frame("x") + kEndedFrame, ""},
      {"exit 3 ends with 1", {out_frame("x"), exit3}, {"--follow"}, 1, "x", ""},
      {"... and is re-written with success false, replacing the service's own",
       {R"({"type":"exit","id":9,"exit_code":3,"success":true,"signal":null})"
        "\n"},
       {"--json"}, 1,
       R"({"exit_code":3,"id":9,"signal":null,"success":false,"type":"exit"})"
       "\n",
       ""},
      {"an error frame then exit 0: the last terminal frame decides",
       {R"({"type":"error","id":3,"error":" lost ","code":" agent_gone ","timestamp":"t"})"
        "\n",
        R"({"type":"exit","id":4,"exit_code":0})"
        "\n"},
       {"--json", "--follow"}, 0,
       R"({"type":"error","success":false,"code":" agent_gone ","error":" lost "})"
       "\n"
       R"({"exit_code":0,"id":4,"success":true,"type":"exit"})"
       "\n",
       ""},
      {"... the same in human mode, and reading goes on after it",
       {R"({"type":"error","id":3,"error":"lost","code":"agent_gone"})"
        "\n",
        out_frame("late"),
        R"({"type":"exit","id":4,"exit_code":0,"error":"restarted"})"
        "\n"},
       {}, 0, "late", "lost\nrestarted\n"},
      {"exit 0 then an error frame ends with 1",
       {R"({"type":"exit","id":4,"exit_code":0})"
        "\n",
        R"({"type":"error","id":5,"error":"e","code":"c"})"
        "\n"},
       {}, 1, "", "e\n"},
      {"timestamps as a prefix, the drop notice on standard error",
       {R"({"type":"stdout","id":1,"stdout":"hello","timestamp":"T"})"
        "\n",
        R"({"type":"stderr","id":2,"stderr":"oops\n","timestamp":"T2"})"
        "\n",
        R"({"type":"drop","id":3,"dropped_bytes":4096,"dropped_frames":12,"message":"ring full","timestamp":"T3"})"
        "\n",
        R"({"type":"stdout","id":4,"stdout":"bare"})"
        "\n"},
       {"--timestamps"}, 0, "[T] hellobare", "[T2] oops\n[T3] service log ring dropped 12 frames (4096 bytes)\n"},
      {"empty output frames print nothing",
       {R"({"type":"stdout","id":1,"stdout":"","timestamp":"T"})"
        "\n"},
       {"--timestamps"}, 0, "", ""},
      {"JSON frames keep extra members and exact numbers; error frames lose id and timestamp",
       {R"({"type":"stdout","id":9007199254740993,"stdout":"x","timestamp":null,"host":"h"})"
        "\n",
        R"({"type":"drop","id":2,"dropped_bytes":1,"dropped_frames":1,"message":"m"})"
        "\n",
        R"({"type":"error","id":3,"error":"e","code":"c","timestamp":"t"})"
        "\n"},
       {"--json"}, 1,
       R"({"host":"h","id":9007199254740993,"stdout":"x","timestamp":null,"type":"stdout"})"
       "\n"
       R"({"dropped_bytes":1,"dropped_frames":1,"id":2,"message":"m","type":"drop"})"
       "\n"
       R"({"type":"error","success":false,"code":"c","error":"e"})"
       "\n",
       ""},
      {"CRLF line ends and a last line without a line feed",
       {out_frame("a").substr(0, out_frame("a").size() - 1) + "\r\n", R"({"type":"exit","id":2,"exit_code":0})"},
       {"--follow"}, 0, "a", ""},
      {"a blank line is a broken frame", {out_frame("a"), "\n", out_frame("b")}, {}, 1, "a",
       "Error: server returned an invalid service log frame\n"},
      {"... also in JSON mode, after output", {out_frame("a"), "\r\n"}, {"--json"}, 1, out_frame("a") + kBadFrame, ""},
      {"a first line that is not an object is an ordinary failure", {"[1]\n"}, {"--json"}, 1, "", kBadFrameEnvelope},
      {"a first frame failing its checks is written as a frame",
       {R"({"type":"stdout","stdout":"no id"})"
        "\n"},
       {"--json"}, 1, kBadFrame, ""},
      {"... in human mode it is the ordinary failure",
       {R"({"type":"progress","id":1})"
        "\n"},
       {}, 1, "", "Error: server returned an invalid service log frame\n"},
      {"a numeric timestamp", {R"({"type":"stdout","id":1,"stdout":"x","timestamp":5})" "\n"}, {"--json"}, 1, kBadFrame,
       ""},
      {"an exit code that is not whole", {R"({"type":"exit","id":1,"exit_code":0.5})" "\n"}, {"--json"}, 1, kBadFrame,
       ""},
      {"a drop without its message", {R"({"type":"drop","id":1,"dropped_bytes":1,"dropped_frames":1})" "\n"},
       {"--json"}, 1, kBadFrame, ""},
      {"an exit signal of another kind", {R"({"type":"exit","id":1,"exit_code":0,"signal":9})" "\n"}, {"--json"}, 1,
       kBadFrame, ""},
      {"output text decoded once in human mode, whichever member and wherever it stands",
       {R"({"type":"stdout","id":1,"stdout":"a\u003c\/b\u00e9\ud83d\ude00\n"})"
        "\n",
        R"({"type":"stderr","id":2,"stderr":"not this","stdout":"but this"})"
        "\n",
        R"({"type":"stdout","id":3,"stdout":"first","stdout":"last"})"
        "\n"},
       {}, 0, "a</b\xC3\xA9\xF0\x9F\x98\x80\nbut thislast", ""},
      {"... and in JSON mode written as the writer writes it, in exit frames too",
       {R"({"type":"stdout","id":1,"stdout":"a\u003c\/b\u00e9\n","stderr":""})"
        "\n",
        R"({"type":"exit","id":2,"exit_code":0,"stdout":"tail\t"})"
        "\n"},
       {"--json"}, 0,
       R"({"id":1,"stderr":"","stdout":"a</b)" "\xC3\xA9" R"(\n","type":"stdout"})"
       "\n"
       R"({"exit_code":0,"id":2,"stdout":"tail\t","success":true,"type":"exit"})"
       "\n",
       ""},
      {"an empty stream", {}, {}, 0, "", ""},
      {"an empty stream with --follow", {}, {"--follow", "--json"}, 1, "",
       R"({"success":false,"code":"invalid_response","error":"service log stream ended before exit frame"})"
       "\n"},
  };
  // Each case's name is appended to every failed expectation, so the failing row is clear.
  for (const auto& c : cases) {
    auto r = logs(c.pieces, c.flags);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// "follow" is always sent, false unless --follow is given. "tail" and "since" are sent only when
// given. The since value is form-encoded: ":" becomes %3A, "+" becomes %2B and a blank becomes
// "+".
TEST_F(ServiceLogsTest, TheQueryOfEachFlag) {
  struct Case {
    std::vector<std::string> flags;
    std::string query;
  } cases[] = {
      {{}, "follow=false"},
      {{"--tail", "0"}, "follow=false&tail=0"},
      {{"--follow", "--tail", "25", "--since", "2025-01-01T00:00:00+01:00"},
       "follow=true&tail=25&since=2025-01-01T00%3A00%3A00%2B01%3A00"},
      {{"--since", "a b"}, "follow=false&since=a+b"},
  };
  for (const auto& c : cases) {
    // Each run gets one exit 0 frame, so any nonzero status points at the request side; its stderr
    // is shown.
    auto r = logs({R"({"type":"exit","id":1,"exit_code":0})" "\n"}, c.flags);
    EXPECT_EQ(r.status, 0) << r.err;
    // The last recorded request is the one this run sent.
    auto sent = fake.requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, std::string(kPath) + "?" + c.query);
    EXPECT_EQ(sent.body, "");
  }
}

// Refusals end with status 2 and nothing on standard output. When --json and --timestamps are
// combined, that error is reported as JSON and wins over the negative --tail given in the same
// call.
TEST_F(ServiceLogsTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"service", "logs"}, "Error: computer is required\n"},
      {{"service", "logs", ".."}, "Error: invalid computer \"..\": \".\" and \"..\" are not names\n"},
      {{"service", "logs", "box", "--json", "--timestamps"},
       R"({"success":false,"code":"invalid_arguments","error":"--json and --timestamps cannot be combined"})"
       "\n"},
      {{"service", "logs", "box", "--tail", "-1"}, "Error: tail must be non-negative\n"},
      {{"service", "logs", "box", "--tail", "-1", "--timestamps", "--json"},
       R"({"success":false,"code":"invalid_arguments","error":"--json and --timestamps cannot be combined"})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after all cases: no refused call reached the server.
  EXPECT_TRUE(fake.requests().empty());

  // A name that passes the local checks but is not found is a runtime failure, status 1, not a
  // usage error.
  auto missing = vorn({"service", "logs", "ghost"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: not found\n");
}

// kMaxFrameLine counts the line feed. fits is sized so that head, fits, tail and "\n" together are
// exactly the limit and pass; one more "z" goes one byte over and fails.
TEST_F(ServiceLogsTest, LinesUpToTheLimitPassAndLongerOnesFail) {
  // A frame whose line and line feed fill the limit exactly.
  const std::string head = R"({"type":"stdout","id":1,"stdout":")";
  const std::string tail = "\"}";
  std::string fits(kMaxFrameLine - 1 - head.size() - tail.size(), 'y');
  auto r = logs({head + fits + tail + "\n"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the stdout member's text is printed, so output length equals the filler length.
  EXPECT_EQ(r.out.size(), fits.size());

  // Both modes: "a" is printed before the long line, and "never", which comes after it, must not
  // appear because reading stops at the failure.
  for (bool json : {false, true}) {
    r = logs({out_frame("a"), head + fits + "z" + tail + "\n", out_frame("never")},
             json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
    EXPECT_EQ(r.status, 1);
    if (json) {
      // The code of the length error is not pinned; only the frame's shape and message are.
      EXPECT_THAT(r.out, ::testing::StartsWith(out_frame("a") + R"({"type":"error","success":false,"code":)"));
      EXPECT_THAT(r.out, HasSubstr(R"("error":"stream line of 16 MiB or longer"})"));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "a");
      EXPECT_EQ(r.err, "Error: stream line of 16 MiB or longer\n");
    }
  }
}

// Standard output that tells a waiting test when something was written.
class SignallingWriter final : public io::Writer {
 public:
  // Appends under the mutex and wakes any waiter, so the canceller thread sees the first frame as
  // soon as it is written.
  Status write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    changed_.notify_all();
    return ok();
  }
  // True once any text has been written, false if the limit passes first; the predicate also
  // covers spurious wakeups.
  bool wait_written(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [this] { return !text_.empty(); });
  }
  // Returns a copy taken under the lock, since the command thread writes to the same string.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // mu_ guards text_; changed_ is signalled on each write.
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

// Four rounds, covering JSON or human mode and cancelling before or after the first frame. The
// reply stays open after its chunks, so only the cancellation ends the run. The run must end with
// status 130, report the interruption in the mode's form, and close the stream's connection.
TEST_F(ServiceLogsTest, CancellationEndsAHeldStream) {
  fake::Reply reply;
  reply.chunks = {{out_frame("x")}};
  reply.hold_open = true;
  fake.route("GET", std::string(kPath), reply);
  for (bool json : {true, false}) {
    for (bool after_output : {true, false}) {
      // A fresh cancelable context each round, so an earlier cancel does not carry over.
      Context ctx = Context::background().with_cancel();
      SignallingWriter out;
      // The 10 s waits only bound a hung test; cancel() runs after them either way.
      std::thread canceller([&] {
        // Once the first frame is out, or once the request is in, while the read blocks.
        if (after_output) {
          out.wait_written(10s);
        } else {
          fake.wait_for("GET", kPath, 10s);
        }
        ctx.cancel();
      });
      std::vector<std::string> args = {"service", "logs", "box", "--follow"};
      if (json) args.push_back("--json");
      // For the before-output rounds, a held reply with no chunks, so the read is blocked with
      // nothing written.
      if (!after_output) {
        // The held reply without frames: nothing is written before the cancellation.
        fake::Reply silent;
        silent.hold_open = true;
        fake.route("GET", std::string(kPath), silent);
      }
      // The signalling writer replaces standard output, so results are read through out.text()
      // rather than r.out.
      auto r = vorn(args, {.out = &out, .ctx = ctx});
      canceller.join();
      // Puts back the reply with one frame for the next round.
      fake.route("GET", std::string(kPath), reply);
      EXPECT_EQ(r.status, 130);
      if (json && after_output) {
        // A JSON run that has already written frames reports the interruption as one more frame on
        // standard output.
        EXPECT_EQ(out.text(), out_frame("x") +
                                  R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})"
                                  "\n");
        EXPECT_EQ(r.err, "");
      } else if (json) {
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(r.err, R"({"success":false,"code":"interrupted","error":"command interrupted"})"
                         "\n");
      } else {
        EXPECT_EQ(out.text(), after_output ? "x" : "");
        EXPECT_EQ(r.err, "Error: command interrupted\n");
      }
      // Waits for the fake to see zero open connections, which proves that cancelling also closed
      // the HTTP stream.
      EXPECT_TRUE(fake.wait_open_connections(0, 10s)) << "the stream's connection is closed";
    }
  }
}

}  // namespace
}  // namespace vorn::command
