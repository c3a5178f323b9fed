/*
 * Drives run_chat against a scripted fake operator service and checks the requests sent, what each
 * output stream shows and the exit status. ChatTest routes a start reply and a scripted event
 * conversation, makes the stream's waits return at once while counting them, and hands out turn
 * IDs from turn_ids, so the scripted events can name the turn before it is submitted. Signal cases
 * cancel the command context with a signal cause, either from the output writer or from inside a
 * service handler, which places the signal during streaming or during submission. ChatCommandTest
 * runs the whole command line to check argument errors and the end of input before any request.
 */
#include "internal/command/operator/chat_command.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fake_service/sse.hpp"
#include "internal/api/api_test_fixture.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_test_fixture.hpp"
#include "internal/processsignal/processsignal.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

using End = fake::SseConnection::End;

// Turn IDs the seams hand out (kTurn1, then kTurn2) and one no turn of this chat owns, used for
// events that must be skipped.
constexpr std::string_view kTurn1 = "opt_aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kTurn2 = "opt_bbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view kOther = "opt_cccccccccccccccccccccccc";
constexpr std::string_view kEvents = "/api/operator/conversations/conv_1/events";

std::string turn_json(std::string_view id) {
  return R"({"id":")" + std::string(id) +
         R"(","source":"api","message":"hi","state":"running","attempt":1,"cancellation_requested":false,)"
         R"("attachments":[],"presented":false,"provider":"openai","model":"m1","created_at":"2025-01-01T00:00:00Z"})";
}

std::string start_json(std::string_view turn) {
  return R"({"conversation":{"id":"conv_1","title":"hi","pi_version":"0.1","created_at":"c","updated_at":"u"},)"
         R"("turn":)" +
         turn_json(turn) + R"(,"status_stream_cursor":1})";
}

// The fake writes every event with an attempt of 0, and this swaps in the wanted attempt: the 11
// replaced characters are exactly "attempt" with its quotes, colon and the 0. If the fake's JSON
// lacked that text, find would return npos and replace would throw std::out_of_range.
fake::ScriptedEvent ev(std::int64_t id, std::string_view kind, std::string_view payload,
                       std::string_view turn = kTurn1, int attempt = 1) {
  std::string json = fake::operator_event_json(id, kind, payload, turn);
  json.replace(json.find("\"attempt\":0"), 11, "\"attempt\":" + std::to_string(attempt));
  return {id, std::string(kind), json};
}
fake::ScriptedEvent text(std::int64_t id, std::string_view t, std::string_view turn = kTurn1, int attempt = 1) {
  return ev(id, "assistant", R"({"response_index":0,"content_index":0,"text":")" + std::string(t) + "\"}", turn,
            attempt);
}
// A terminal event. With retrying set, the turn goes on into another attempt, so the chat must
// keep streaming rather than end.
fake::ScriptedEvent done(std::int64_t id, std::string_view state = "succeeded", std::string_view turn = kTurn1,
                         bool retrying = false, int attempt = 1) {
  return ev(id, "terminal",
            R"({"state":")" + std::string(state) + R"(","error":"","retrying":)" + (retrying ? "true" : "false") + "}",
            turn, attempt);
}

// max_events caps how many events this one connection sends before its End applies; the default of
// the largest size_t means no cap.
fake::SseConnection conn(End end, std::size_t max_events = std::numeric_limits<std::size_t>::max()) {
  fake::SseConnection c;
  c.end = end;
  c.max_events = max_events;
  return c;
}

// A writer that ends the command's context the first time it is written to, as
// a signal arriving while the first event is shown would.
class SignalOnWrite final : public io::Writer {
 public:
  // Each write cancels the context with a signal cause, so the signal lands exactly as the first
  // streamed event is written, while the event stream is still open.
  SignalOnWrite(Context ctx, int signal) : ctx_(std::move(ctx)), signal_(signal) {}
  Status write(std::string_view data) override {
    text += data;
    ctx_.cancel(processsignal::cause_error(signal_));
    return ok();
  }
  std::string text;

 private:
  Context ctx_;
  int signal_;
};

class ChatTest : public api::testfix::ApiTest {
 protected:
  struct Outcome {
    Status status;
    std::string out, err;
  };

  void serve(std::vector<fake::ScriptedEvent> events, std::vector<fake::SseConnection> plan) {
    conversation_ = std::make_unique<fake::ScriptedConversation>(std::move(events), std::move(plan));
    fake_.route("GET", std::string(kEvents), conversation_->handler());
  }

  void serve_start(std::string_view turn = kTurn1) {
    fake_.route("POST", "/api/operator/conversations", fake::Reply::json(200, start_json(turn)));
  }

  ChatSeams seams() {
    ChatSeams s;
    // Stream waits return at once and are counted, so resume and retry paths run without real
    // delays.
    s.stream.wait = [this](const Context&, std::chrono::milliseconds) -> Status {
      ++waits;
      return ok();
    };
    // Pops the next scripted ID; each case that submits resets turn_ids first, because front() on
    // an empty deque is undefined.
    s.turn_id = [this]() -> Result<std::string> {
      std::string id = turn_ids.front();
      turn_ids.pop_front();
      return id;
    };
    return s;
  }

  Outcome chat(ChatInput input, bool json, Context ctx = Context::background(), io::Writer* out = nullptr) {
    io::StringWriter o, e;
    // When a test passes its own writer (SignalOnWrite), standard output goes there and o stays
    // empty; standard error is always captured in e.
    output::Writer writer(out != nullptr ? *out : o, e, json);
    Outcome r;
    r.status = run_chat(ctx, client({{"VORN_API_KEY", "key"}}), writer, std::move(input), seams());
    r.out = o.str();
    r.err = e.str();
    return r;
  }

  static ChatInput message(std::string text, ChatOptions options = {}) {
    ChatInput in;
    in.has_message = true;
    in.message = std::move(text);
    in.options = std::move(options);
    return in;
  }

  std::vector<fake::Request> requests_to(std::string_view method, std::string_view path) const {
    std::vector<fake::Request> out;
    for (auto& r : fake_.requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  std::deque<std::string> turn_ids{std::string(kTurn1), std::string(kTurn2)};
  int waits = 0;
  std::unique_ptr<fake::ScriptedConversation> conversation_;
};

// Maps a result to the process exit status: 0 on success, else the ExitError status when the
// command error carries one, else the output::Error exit code.
int exit_status(const Status& st) {
  if (st) return 0;
  vorn::Error e = command_error(st.error());
  if (const auto* x = e.find<output::ExitError>()) return x->status;
  return e.find<output::Error>()->exit_code;
}

TEST_F(ChatTest, ANewConversationWithAComputerInJSON) {
  serve_start();
  serve({text(1, "hello"), done(2)}, {conn(End::Clean)});
  // Options {"", "box"}: no conversation, so the turn starts a new one, with "box" as its default
  // computer.
  auto r = chat(message("hi", {"", "box"}), true);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text();

  auto starts = requests_to("POST", "/api/operator/conversations");
  ASSERT_EQ(starts.size(), 1u);
  auto body = json::parse(starts[0].body).value();
  EXPECT_EQ(json::member_or_null(body, "default_computer_id").as_string(), "box");
  EXPECT_EQ(json::member_or_null(body, "turn_id").as_string(), kTurn1);
  EXPECT_EQ(json::member_or_null(body, "message").as_string(), "hi");
  auto streams = requests_to("GET", kEvents);
  ASSERT_EQ(streams.size(), 1u);
  // A new conversation is streamed from cursor 0, even though the start reply's
  // status_stream_cursor is 1.
  EXPECT_EQ(streams[0].header("Last-Event-Id").value_or(""), "0");

  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.out.substr(at, nl - at));
  }
  // In JSON mode: one line for each of the two events, then the complete frame.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_NE(lines[0].find(R"("kind":"assistant")"), std::string::npos);
  EXPECT_EQ(lines[2], R"({"conversation_id":"conv_1","state":"succeeded","success":true,"turn_id":")" +
                          std::string(kTurn1) + R"(","type":"complete"})");
  EXPECT_EQ(r.err, "");
}

TEST_F(ChatTest, AFailedTurnEndsWithStatusOne) {
  serve_start();
  serve({text(1, "no"), done(2, "failed")}, {conn(End::Clean)});
  auto r = chat(message("hi"), true);
  EXPECT_EQ(exit_status(r.status), 1);
  EXPECT_NE(r.out.find(R"("state":"failed","success":false)"), std::string::npos) << r.out;
}

TEST_F(ChatTest, TwoInteractiveTurnsThenTheEndOfInput) {
  serve_start();
  fake_.route("POST", "/api/operator/conversations/conv_1/messages", fake::Reply::json(200, turn_json(kTurn2)));
  fake_.route("GET", "/api/operator/conversations/conv_1/history",
              fake::Reply::json(200, R"({"events":[],"has_more_before":false,"next_before":0,"stream_cursor":2})"));
  // The second turn's stream starts after event 2, and its event 3 belongs to kOther, so it must
  // be skipped; only kTurn2's text is shown.
  serve({text(1, "one"), done(2), text(3, "other", kOther), text(4, "two", kTurn2), done(5, "succeeded", kTurn2)},
        {conn(End::Clean)});
  // Three lines, then the end of input: "first" starts the conversation, the blank line is skipped
  // with a fresh prompt, and "second" is trimmed before it is sent. That makes four prompts, the
  // last one answered by the end of input.
  io::StringReader typed("first\n\n  second  \n");
  io::StringWriter prompt;
  ChatInput in;
  in.in = &typed;
  in.prompt = &prompt;
  in.options.computer = "box";
  auto r = chat(in, false);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
  EXPECT_EQ(r.out, "one\ntwo\n");
  EXPECT_EQ(prompt.str(), "You: You: You: You: ");

  auto messages = requests_to("POST", "/api/operator/conversations/conv_1/messages");
  ASSERT_EQ(messages.size(), 1u);
  auto body = json::parse(messages[0].body).value();
  EXPECT_EQ(json::member_or_null(body, "message").as_string(), "second");
  // Once this chat has created the conversation with a default computer, later turns send no
  // computer_id.
  EXPECT_TRUE(json::member_or_null(body, "computer_id").is_null()) << messages[0].body;
  auto streams = requests_to("GET", kEvents);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].header("Last-Event-Id").value_or(""), "2");
  // The history is read once, for the second turn, and its stream_cursor of 2 becomes that turn's
  // Last-Event-Id.
  EXPECT_EQ(requests_to("GET", "/api/operator/conversations/conv_1/history").size(), 1u);
}

TEST_F(ChatTest, AKnownConversationSendsTheComputerOnEveryTurn) {
  fake_.route("POST", "/api/operator/conversations/conv_1/messages", fake::Reply::json(200, turn_json(kTurn1)));
  fake_.route("GET", "/api/operator/conversations/conv_1/history",
              fake::Reply::json(200, R"({"events":[],"has_more_before":false,"next_before":0,"stream_cursor":7})"));
  // Event 7 is at the history cursor and belongs to another turn; only kTurn1's "new" may be
  // shown.
  serve({text(7, "old", kOther), text(8, "new"), done(9)}, {conn(End::Clean)});
  auto r = chat(message("hi", {"conv_1", "box"}), false);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().text();
  EXPECT_EQ(r.out, "new\n");
  auto body = json::parse(requests_to("POST", "/api/operator/conversations/conv_1/messages")[0].body).value();
  // For a conversation named on the command line, computer_id goes with each message.
  EXPECT_EQ(json::member_or_null(body, "computer_id").as_string(), "box");
  EXPECT_EQ(requests_to("GET", kEvents)[0].header("Last-Event-Id").value_or(""), "7");
}

// Each case reuses the fixture, so turn_ids and both routes are set again for each one.
TEST_F(ChatTest, CutsResetsAndRetriesShowNothingTwice) {
  struct Case {
    std::string name;
    std::vector<fake::ScriptedEvent> events;
    std::vector<fake::SseConnection> plan;
    std::string out, err;
  } cases[] = {
      {"a cut mid-turn resumes after the last event",
       {text(1, "a"), text(2, "b"), done(3)},
       {conn(End::Cut, 1), conn(End::Clean)},
       "ab\n",
       ""},
      {"a reset shows the notice and replays nothing already shown",
       {text(1, "a"), done(2)},
       {conn(End::Reset, 1), conn(End::Clean)},
       "a\n",
       "Stream reset; replaying durable output\n"},
      {"a retrying terminal goes on into the next attempt, on a line of its own",
       {text(1, "a"), done(2, "interrupted", kTurn1, true), text(3, "b", kTurn1, 2), done(4, "succeeded", kTurn1, false, 2)},
       {conn(End::Clean)},
       "a\nb\n",
       ""},
  };
  for (const auto& c : cases) {
    turn_ids = {std::string(kTurn1)};
    serve_start();
    serve(c.events, c.plan);
    auto r = chat(message("hi"), false);
    ASSERT_TRUE(r.status.has_value()) << c.name << ": " << r.status.error().text();
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// 404 and 429 are answers that reject the submission, so the turn is known not to exist and
// nothing is cancelled. A 5xx, a reply cut after 10 bytes, or a reply naming another turn leaves
// the outcome unknown, so the preset ID is cancelled.
TEST_F(ChatTest, SubmissionFailuresCancelOnlyWhenTheOutcomeIsInDoubt) {
  const std::string cancel_path = "/api/operator/turns/" + std::string(kTurn1) + "/cancel";
  fake::Reply cut = fake::Reply::json(200, start_json(kTurn1));
  cut.cut_after = 10;
  struct Case {
    std::string name;
    fake::Reply start;
    fake::Reply cancel;
    bool cancels;
    std::string message;
    int status;
  } cases[] = {
      {"404", fake::Reply::json(404, R"({"detail":"no such computer"})"), {}, false, "no such computer", 1},
      {"429", fake::Reply::json(429, R"({"detail":"slow down"})"), {}, false, "slow down", 1},
      {"500", fake::Reply::json(500, R"({"detail":"broken"})"), fake::Reply::json(200, turn_json(kTurn1)), true,
       "broken", 1},
      {"a cut reply", cut, fake::Reply::json(200, turn_json(kTurn1)), true, "", 1},
      {"another turn's ID", fake::Reply::json(200, start_json(kOther)), fake::Reply::json(200, turn_json(kTurn1)),
       true, "server returned invalid response: operator response", 1},
      {"a cancel that fails too", fake::Reply::json(502, R"({"detail":"gateway"})"),
       fake::Reply::json(503, R"({"detail":"later"})"), true, "operator turn cancellation was not confirmed: later",
       1},
  };
  for (const auto& c : cases) {
    turn_ids = {std::string(kTurn1)};
    fake_.route("POST", "/api/operator/conversations", c.start);
    fake_.route("POST", cancel_path, c.cancel);
    // Requests accumulate across cases, so each case counts only the cancels it added.
    std::size_t before = requests_to("POST", cancel_path).size();
    auto r = chat(message("hi"), false);
    ASSERT_FALSE(r.status.has_value()) << c.name;
    EXPECT_EQ(requests_to("POST", cancel_path).size() - before, c.cancels ? 1u : 0u) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(command_error(r.status.error()).text(), c.message) << c.name;
    }
    EXPECT_EQ(exit_status(r.status), c.status) << c.name;
  }
  // No failed submission opens the event stream.
  EXPECT_EQ(requests_to("GET", kEvents).size(), 0u);
}

// Each case streams one event over a held connection, and writing that event raises the signal.
// Ctrl-C posts a cancel and exits 130 when the cancel succeeds, or 1 with cleanup_failed recorded
// when it fails; termination and hang-up post nothing and exit 130.
TEST_F(ChatTest, CtrlCCancelsTheTurnAndTerminationLeavesItRunning) {
  const std::string cancel_path = "/api/operator/turns/" + std::string(kTurn1) + "/cancel";
  struct Case {
    std::string name;
    int signal;
    bool json;
    fake::Reply cancel;
    bool cancels;
    std::string last_line;  // JSON mode
    int status;
    bool cleanup_failed;
  } cases[] = {
      {"Ctrl-C", SIGINT, false, fake::Reply::json(200, turn_json(kTurn1)), true, "", 130, false},
      {"Ctrl-C in JSON ends with the interrupted frame", SIGINT, true, fake::Reply::json(200, turn_json(kTurn1)),
       true, R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})", 130, false},
      {"Ctrl-C with the cancel failing", SIGINT, false, fake::Reply::json(500, R"({"detail":"down"})"), true, "", 1,
       true},
      {"termination", SIGTERM, false, fake::Reply::json(200, turn_json(kTurn1)), false, "", 130, false},
      {"a hang-up", SIGHUP, false, fake::Reply::json(200, turn_json(kTurn1)), false, "", 130, false},
  };
  for (const auto& c : cases) {
    turn_ids = {std::string(kTurn1)};
    serve_start();
    serve({text(1, "partial")}, {conn(End::Hold)});
    fake_.route("POST", cancel_path, c.cancel);
    std::size_t before = requests_to("POST", cancel_path).size();
    auto state = std::make_shared<processsignal::State>();
    // The signal state is attached first and the cancel layered on top, so the chat sees the state
    // and the test can read cleanup_failed from it afterwards.
    Context ctx = processsignal::with_state(Context::background(), state).with_cancel();
    SignalOnWrite out(ctx, c.signal);
    auto r = chat(message("hi"), c.json, ctx, &out);
    ASSERT_FALSE(r.status.has_value()) << c.name;
    EXPECT_EQ(requests_to("POST", cancel_path).size() - before, c.cancels ? 1u : 0u) << c.name;
    EXPECT_EQ(exit_status(r.status), c.status) << c.name << ": " << r.status.error().text();
    EXPECT_EQ(state->cleanup_failed(), c.cleanup_failed) << c.name;
    if (c.json) {
      // The text ends in a newline, so searching back from size-2 finds the newline before the
      // last line. With a single line, rfind yields npos, and npos+1 wraps to 0, so the whole text
      // is taken.
      std::string last = out.text.substr(out.text.rfind('\n', out.text.size() - 2) + 1);
      EXPECT_EQ(last, c.last_line + "\n") << c.name;
    }
    if (c.cleanup_failed) {
      EXPECT_EQ(command_error(r.status.error()).text(), "operator turn cancellation was not confirmed: down");
    }
  }
}

// The handler cancels the context and still answers with success. Under SIGINT the submission is
// awaited, its turn is known, and it is cancelled; under SIGTERM it is abandoned. In both cases no
// event is shown and the exit status is 130.
TEST_F(ChatTest, ASignalDuringTheSubmissionLetsItFinishOnlyForCtrlC) {
  const std::string cancel_path = "/api/operator/turns/" + std::string(kTurn1) + "/cancel";
  fake_.route("POST", cancel_path, fake::Reply::json(200, turn_json(kTurn1)));
  serve({text(1, "never shown")}, {conn(End::Clean)});
  for (int signal : {SIGINT, SIGTERM}) {
    turn_ids = {std::string(kTurn1)};
    Context ctx = Context::background().with_cancel();
    // The signal arrives while the service is answering the submission.
    fake_.route("POST", "/api/operator/conversations", [ctx, signal](const fake::Request&) {
      ctx.cancel(processsignal::cause_error(signal));
      return fake::Reply::json(200, start_json(kTurn1));
    });
    std::size_t before = requests_to("POST", cancel_path).size();
    auto r = chat(message("hi"), false, ctx);
    ASSERT_FALSE(r.status.has_value()) << signal;
    EXPECT_EQ(exit_status(r.status), 130) << signal;
    EXPECT_EQ(requests_to("POST", cancel_path).size() - before, signal == SIGINT ? 1u : 0u) << signal;
    EXPECT_EQ(r.out, "") << signal;
  }
  // Checked after both signals: neither one opened the event stream.
  EXPECT_EQ(requests_to("GET", kEvents).size(), 0u);
}

class ChatCommandTest : public testing::ComputerCommandTest {};

// Each case fails with usage status 2 before any request is made. Blank values are trimmed to
// empty and rejected, ".." is refused as a conversation name, and a missing message is refused
// when input is not a terminal.
TEST_F(ChatCommandTest, ArgumentsAreCheckedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    bool input_tty;
    std::string error;
  } cases[] = {
      {{"chat", "   "}, false, "message is required"},
      {{"chat", "--conversation", " ", "hi"}, false, "conversation is required"},
      {{"chat", "--computer", "", "hi"}, false, "computer is required"},
      {{"chat", "--conversation", "..", "hi"}, false, R"(invalid conversation "..": "." and ".." are not names)"},
      {{"chat"}, false, "message is required outside an interactive terminal"},
  };
  for (const auto& c : cases) {
    testing::RunSetup setup;
    setup.input_tty = c.input_tty;
    auto o = vorn(c.args, setup);
    EXPECT_EQ(o.status, 2) << c.error;
    EXPECT_EQ(o.err, "Error: " + c.error + "\n") << c.error;
  }
  EXPECT_EQ(requests(), 0u);
}

// On a terminal, the blank line is skipped with a second prompt, and the end of input at that
// prompt ends with status 0 without any request.
TEST_F(ChatCommandTest, TheEndOfInputAtThePromptEndsCleanly) {
  io::StringReader typed("\n");
  testing::RunSetup setup;
  setup.in = &typed;
  setup.input_tty = true;
  auto o = vorn({"chat"}, setup);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "You: You: ");
  EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace vorn::command
