/*
 * Drives the exec command end to end against a fake server that serves NDJSON bodies in chosen
 * chunks, and checks exit status, standard output and standard error. One table covers frame
 * handling in human and JSON mode, the order of terminal frames, broken lines and streams that end
 * early. Separate tests cover the frame line size cap and cancellation while a read is blocked.
 */
#include "internal/command/exec/exec_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/command/exec/execution_test_fixture.hpp"

namespace vorn::command {
namespace {

using ::testing::HasSubstr;
using testing::ExecutionTest;

// The line stream_failure writes on standard output when a broken frame ends a JSON stream after
// started was set, or when started is forced to true for a frame that fails its checks.
constexpr std::string_view kNdjsonFrame =
    R"({"type":"error","success":false,"code":"invalid_response","error":"server returned invalid NDJSON"})";

class StreamTest : public ExecutionTest {
 protected:
  // Serves the lines as the stream's body, one chunk each, and runs exec.
  testing::Outcome exec(const std::vector<std::string>& chunks, bool json) {
    // Each string is its own chunk, so a case can split a line across chunks or leave off the
    // final line feed.
    fake::Reply reply;
    reply.headers = {{"Content-Type", "application/x-ndjson"}};
    for (const auto& c : chunks) reply.chunks.push_back({c});
    fake.route("POST", "/api/computers/box/exec/stream", reply);
    std::vector<std::string> args = {"exec", "box", "--", "work"};
    // Flags must come before "--"; after it they are the remote command's words.
    if (json) args.insert(args.begin() + 1, "--json");
    return vorn(args);
  }
};

// Type and error fields padded with spaces are accepted and written trimmed. A null timestamp is
// dropped from the typed frame and an unknown extra field is ignored. The pid 9007199254740993 is
// 2^53 + 1, which a double cannot hold, so the case checks that the number passes digit for digit.
TEST_F(StreamTest, FramesAndTheirEnd) {
  // An error frame followed by exit 0 ends with 0, and exit 0 followed by an error frame ends with
  // 1. In human mode an error frame stops reading, so the later stdout frame never shows. An
  // unknown type as the first line lands on standard output in JSON mode, while a first line that
  // is not JSON goes to standard error because no frame was handled yet. Exit code 4294967296 is
  // 2^32, whose low byte is 0, so the process ends with 1.
  struct Case {
    std::string name;
    bool json;
    std::vector<std::string> chunks;
    int status;
    std::string out, err;
  } cases[] = {
      {"raw output, blank lines skipped, pid silent",
       false,
       {R"({"type":"pid","pid":41})"
        "\n\n  \t\n",
        R"({"type":" stdout ","stdout":"a\u001b[0m"})"
        "\n",
        R"({"type":"stderr","stderr":"b"})"
        "\n",
        R"({"type":"exit","exit_code":0})"
        "\n"},
       0,
       "a\x1b[0m",
       "b"},
      {"CRLF endings, a line split over chunks and no final line feed",
       false,
       {"{\"type\":\"stdout\",\"std", "out\":\"x\"}\r\n", R"({"type":"exit","exit_code":3})"},
       3,
       "x",
       ""},
      {"typed frames with timestamps and signal",
       true,
       {R"({"type":"pid","pid":9007199254740993,"timestamp":"t1"})"
        "\n",
        R"({"type":" stdout ","stdout":"x","timestamp":null,"extra":1})"
        "\n",
        R"({"type":"exit","exit_code":0,"signal":"SIGHUP","timestamp":"t2"})"
        "\n"},
       0,
       R"({"type":"pid","pid":9007199254740993,"timestamp":"t1"})"
       "\n"
       R"({"type":"stdout","stdout":"x"})"
       "\n"
       R"({"type":"exit","exit_code":0,"signal":"SIGHUP","timestamp":"t2","success":true,"executed":true})"
       "\n",
       ""},
      {"output frames one after another keep their text, its escapes and their timestamps",
       true,
       {R"({"type":"stdout","stdout":"a\"b\\c\n<&>\u00e9 )" + std::string(40, 'x') + R"(","timestamp":"t3"})"
        "\n",
        R"({"type":"stderr","stderr":"e","timestamp":"t4"})"
        "\n",
        R"({"type":"stdout","stdout":""})"
        "\n",
        R"({"type":"exit","exit_code":0})"
        "\n"},
       0,
       R"({"type":"stdout","stdout":"a\"b\\c\n<&>)" "\xC3\xA9 " + std::string(40, 'x') + R"(","timestamp":"t3"})"
       "\n"
       R"({"type":"stderr","stderr":"e","timestamp":"t4"})"
       "\n"
       R"({"type":"stdout","stdout":""})"
       "\n"
       R"({"type":"exit","exit_code":0,"success":true,"executed":true})"
       "\n",
       ""},
      {"an error frame then exit 0: the last terminal frame decides",
       true,
       {R"({"type":"error","error":" lost ","code":" agent_gone ","timestamp":"t"})"
        "\n",
        R"({"type":"stderr","stderr":"late"})"
        "\n",
        R"({"type":"exit","exit_code":0})"
        "\n"},
       0,
       R"({"type":"error","success":false,"code":"agent_gone","error":"lost"})"
       "\n"
       R"({"type":"stderr","stderr":"late"})"
       "\n"
       R"({"type":"exit","exit_code":0,"success":true,"executed":true})"
       "\n",
       ""},
      {"output after exit is still written; exit then error ends 1",
       true,
       {R"({"type":"exit","exit_code":0})"
        "\n",
        R"({"type":"error","error":"e","code":"c"})"
        "\n"},
       1,
       R"({"type":"exit","exit_code":0,"success":true,"executed":true})"
       "\n"
       R"({"type":"error","success":false,"code":"c","error":"e"})"
       "\n",
       ""},
      {"human error frame ends at once",
       false,
       {R"({"type":"error","error":"lost","code":"agent_gone"})"
        "\n",
        R"({"type":"stdout","stdout":"never"})"
        "\n"},
       1,
       "",
       "Error: lost\n"},
      {"human error frame claiming invalid_response",
       false,
       {R"({"type":"error","error":"x","code":"invalid_response"})"
        "\n"},
       1,
       "",
       "Error: server returned invalid NDJSON\n"},
      {"an unlisted type as first line is a frame on stdout in JSON mode",
       true,
       {R"({"type":"progress"})"
        "\n"},
       1,
       std::string(kNdjsonFrame) + "\n",
       ""},
      {"a numeric timestamp fails the frame",
       true,
       {R"({"type":"stdout","stdout":"x","timestamp":5})"
        "\n"},
       1,
       std::string(kNdjsonFrame) + "\n",
       ""},
      {"a first line that is not JSON is an ordinary failure",
       true,
       {"not json\n"},
       1,
       "",
       R"({"success":false,"code":"invalid_response","error":"server returned invalid NDJSON"})"
       "\n"},
      {"a JSON array is not a frame either; after output it ends the stream",
       true,
       {R"({"type":"stdout","stdout":"x"})"
        "\n[1]\n"},
       1,
       R"({"type":"stdout","stdout":"x"})"
       "\n" +
           std::string(kNdjsonFrame) + "\n",
       ""},
      {"data ending without a terminal frame, JSON",
       true,
       {R"({"type":"stdout","stdout":"x"})"
        "\n"},
       1,
       R"({"type":"stdout","stdout":"x"})"
       "\n"
       R"({"type":"error","success":false,"code":"invalid_response","error":"command stream ended before exit or error frame"})"
       "\n",
       ""},
      {"data ending without a terminal frame, human",
       false,
       {R"({"type":"stdout","stdout":"x"})"
        "\n"},
       1,
       "x",
       "Error: command stream ended before exit or error frame\n"},
      {"the true exit code is kept in JSON",
       true,
       {R"({"type":"exit","exit_code":4294967296})"
        "\n"},
       1,
       R"({"type":"exit","exit_code":4294967296,"success":false,"executed":true})"
       "\n",
       ""},
  };
  // Each expectation carries the case name, so a failing row can be found in the table.
  for (const auto& c : cases) {
    auto r = exec(c.chunks, c.json);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// The 3 MiB line passes, and human output is exactly the text with no newline added.
TEST_F(StreamTest, LinesUpToTheLimitPassAndLongerOnesFail) {
  // Well past the first buffer: it grows for a long line.
  std::string big(3 << 20, 'y');
  auto r = exec({R"({"type":"stdout","stdout":")" + big + "\"}\n", R"({"type":"exit","exit_code":0})"}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), big.size());

  // The payload alone is kMaxFrameLine bytes, so together with its JSON wrapping the line is over
  // the cap.
  std::string huge(kMaxFrameLine, 'z');
  for (bool json : {false, true}) {
    r = exec({R"({"type":"stdout","stdout":"a"})"
              "\n",
              R"({"type":"stdout","stdout":")" + huge + "\"}\n",
              R"({"type":"exit","exit_code":0})"
              "\n"},
             json);
    // The reader's size error arrives as network_error with status 1. The first frame was already
    // handled, so in JSON mode the error follows it as a frame on standard output. In human mode
    // "a" is on standard output and the error is on standard error.
    EXPECT_EQ(r.status, 1);
    if (json) {
      EXPECT_THAT(r.out, HasSubstr(R"({"type":"error","success":false,"code":"network_error",)"
                                   R"("error":"stream line of 16 MiB or longer"})"));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "a");
      EXPECT_EQ(r.err, "Error: stream line of 16 MiB or longer\n");
    }
  }
}

// hold_open keeps the body open after the first frame, so the next read blocks until the context
// is cancelled.
TEST_F(StreamTest, CancellationEndsAsInterrupted) {
  fake::Reply reply;
  reply.chunks = {{R"({"type":"stdout","stdout":"x"})"
                   "\n"}};
  reply.hold_open = true;
  fake.route("POST", "/api/computers/box/exec/stream", reply);
  for (bool json : {true, false}) {
    // Each mode gets its own context and writers.
    Context ctx = Context::background().with_cancel();
    io::StringReader in("");
    io::StringWriter out, err;
    Env env{{"HOME", home_}, {"VORN_BASE_URL", fake.base_url()}, {"VORN_API_KEY", "vk_test"}};
    app::SystemIO sys{&in, &out, &err, false, false, false, env};
    std::thread canceller([&] {
      // Cancel once the first frame is out, while the read blocks.
      for (int i = 0; i < 500 && out.str().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ctx.cancel();
    });
    std::vector<std::string> args = {"exec", "box", "--", "work"};
    // Flags must come before "--"; after it they are the remote command's words.
    if (json) args.insert(args.begin() + 1, "--json");
    int status = app::run(ctx, args, sys);
    // Joined before the checks, so the thread, which captures the locals by reference, is done
    // with them.
    canceller.join();
    // The status 130 comes from the interrupted branch of stream_execution, in both modes.
    EXPECT_EQ(status, 130);
    if (json) {
      EXPECT_EQ(out.str(), R"({"type":"stdout","stdout":"x"})"
                           "\n"
                           R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})"
                           "\n");
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(out.str(), "x");
      EXPECT_EQ(err.str(), "Error: command interrupted\n");
    }
  }
}

}  // namespace
}  // namespace vorn::command
