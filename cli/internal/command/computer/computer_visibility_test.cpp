/*
 * Runs "share" in process through the fixture's vorn() against the fake service, checking status,
 * stdout, stderr and the requests the fake recorded. It covers the subcommands in human and JSON
 * output, service errors and malformed records, the numbered question on a dumb terminal, the live
 * question on a pseudo-terminal, and prompt failures. Interactive cases compare the request count
 * before and after each run, which shows that Cancel or giving up sends nothing.
 */
#include "internal/command/computer/computer_visibility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/command/computer/computer_test_fixture.hpp"
#include "platform/console/testing_pty.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

using console::testing::Pty;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::computer_record;
using testing::RunSetup;

// Each test gets its own temporary home and fake service from the fixture.
class ShareTest : public testing::ComputerCommandTest {};

// One wildcard route answers both cases with slug " web ". The human line reads "web" while the
// JSON keeps " web ", so the message follows the reply's slug and not the typed name.
TEST_F(ShareTest, SubcommandsSetTheWordAndNameTheReplysSlug) {
  // The reply's slug differs from what was typed: the message follows the reply.
  fake.route("PUT", "/api/computers/*", fake::Reply::json(200, computer_record(" web ", "public")));
  struct Case {
    std::vector<std::string> args;
    std::string target, body, out;
  } cases[] = {
      {{"share", "public", "a b"}, "/api/computers/a%20b/visibility", R"({"visibility":"public"})",
       "✓ web is now public\n"},
      {{"share", "private", " cmp_1 "}, "/api/computers/cmp_1/visibility", R"({"visibility":"private"})",
       "✓ web is now private\n"},
  };
  // Each case runs twice against the same route: first plain, then with --json appended.
  for (const auto& c : cases) {
    auto human = vorn(c.args);
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, c.out);
    EXPECT_EQ(human.err, "");
    // back() is the request this run just sent, because each run sends exactly one.
    auto sent = fake.requests().back();
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.target, c.target);
    // The typed "a b" arrives percent-encoded as "a%20b", and " cmp_1 " arrives without its
    // spaces.
    EXPECT_EQ(sent.body, c.body);

    auto args = c.args;
    args.push_back("--json");
    auto json = vorn(args);
    ASSERT_EQ(json.status, 0) << json.err;
    // The record as sent, with its policy normalised and its numbers exact.
    EXPECT_EQ(json.out, R"({"computer":{"created_at":"2025-01-01T00:00:00Z","disk":9007199254740993,"id":"cmp_1",)"
                        R"("network_policy":{"allowed_hosts":[],"mode":"open"},"slug":" web ","status":"running",)"
                        R"("visibility":"public"},"success":true})"
                        "\n");
  }
}

// "ghost" has no route, and the expected errors show the fake answering 404 "not found". "bad"
// answers 200 with a record missing its status.
TEST_F(ShareTest, ServiceErrorsAndBadRecords) {
  reply("PUT", "/api/computers/bad/visibility", R"({"id":"cmp_1","slug":"bad"})");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"share", "public", "ghost"}, "Error: not found\n"},
      {{"share", "private", "ghost", "--json"},
       R"({"success":false,"code":"api_error","error":"not found","status_code":404})"
       "\n"},
      {{"share", "public", "bad"},
       "Error: server returned invalid response: response.computer.status: expected non-empty string\n"},
  };
  for (const auto& c : cases) {
    auto o = vorn(c.args);
    // Every failure exits 1 with an empty stdout. Even the JSON error object is written to stderr.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

// Line by line: what a screen reader or a dumb terminal gets.
TEST_F(ShareTest, TheQuestionLineByLine) {
  // The route is the exact path for "box", which confirms that the spaced " box " typed below is
  // trimmed before the request.
  fake.route("PUT", "/api/computers/box/visibility", fake::Reply::json(200, computer_record("box", "public")));
  // On a dumb terminal the question is a numbered list, and the default [1] is Private.
  const std::string question =
      "How should box be reachable?\n1. Private — authorized members only\n2. Public — anyone with the link\n"
      "3. Cancel — leave it unchanged\nEnter a number between 1 and 3 [1]: ";
  struct Case {
    std::string typed;
    std::string body;  // empty: nothing sent
    std::string tail;
  } cases[] = {
      {"2\n", R"({"visibility":"public"})", "✓ box is now public\n"},
      {"\n", R"({"visibility":"private"})", "✓ box is now private\n"},  // the selection starts on private
      {"3\n", "", "Sharing unchanged.\n"},
      {"", "", "Sharing unchanged.\n"},  // end of input: the user gave up
  };
  for (const auto& c : cases) {
    io::StringReader typed(c.typed);
    auto before = requests();
    // Both console flags are true so the bare command passes its console check. TERM=dumb selects
    // the numbered form.
    auto o = vorn({"share", " box "}, {.in = &typed, .input_tty = true, .output_tty = true, .env = {{"TERM", "dumb"}}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with(question)) << o.out;
    EXPECT_THAT(o.out, EndsWith(c.tail));
    EXPECT_EQ(o.err, "");
    // An empty body in the case table means no request may be sent.
    if (c.body.empty()) {
      EXPECT_EQ(requests(), before) << c.typed;
    } else {
      ASSERT_EQ(requests(), before + 1);
      EXPECT_EQ(fake.requests().back().body, c.body);
    }
  }
}

// The same question on a real pseudo-terminal with colour turned off, driven by raw key bytes
// instead of numbers.
TEST_F(ShareTest, TheLiveQuestionOnAConsole) {
  fake.route("PUT", "/api/computers/*", fake::Reply::json(200, computer_record("web", "public")));
  struct Case {
    std::string computer;
    std::string keys;
    std::string title;
    std::string tail;
    bool sent;
  } cases[] = {
      {"box", "\x1b[B\r", "How should box be reachable?", "✓ web is now public\r\n", true},
      {"box", "\x1b[A\r", "How should box be reachable?", "Sharing unchanged.\r\n", false},  // Cancel
      {"box", "\x1b", "How should box be reachable?", "Sharing unchanged.\r\n", false},
      // A control character in the name is shown, not obeyed.
      {"a\x1b]0;x\x07", "\x1b", "How should a\\x1b]0;x\\x07 be reachable?", "Sharing unchanged.\r\n", false},
  };
  // The fourth case's name carries a control sequence. The title must show it escaped, and the raw
  // sequence must never appear on the screen.
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // The terminal's input flags are saved here so the test can confirm the prompt restored them.
    const tcflag_t before = pty.input_flags();
    io::FdReader in(pty.terminal());
    io::FdWriter out(pty.terminal());
    // The keys are queued before the run, so the prompt finds them already waiting.
    pty.type(c.keys);
    auto sent_before = requests();
    auto o = vorn({"share", c.computer}, {.in = &in, .out = &out, .input_tty = true, .output_tty = true,
                                          .env = {{"TERM", "xterm"}, {"NO_COLOR", ""}}});
    EXPECT_EQ(o.status, 0) << o.err;
    std::string screen = pty.drain();
    EXPECT_THAT(screen, HasSubstr(c.title));
    EXPECT_EQ(screen.find("\x1b]0;x"), std::string::npos) << "the raw sequence never reaches the terminal";
    // Lines end in "\r\n" because the output goes through the terminal, not a string writer.
    EXPECT_THAT(screen, EndsWith(c.tail)) << ::testing::PrintToString(screen);
    EXPECT_EQ(requests(), sent_before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(fake.requests().back().body, R"({"visibility":"public"})");
    }
    EXPECT_EQ(pty.input_flags(), before) << "the console's mode is put back";
  }
}

// Every read fails with an I/O error, standing in for a console that cannot be read.
class FailingReader final : public io::Reader {
 public:
  Result<std::size_t> read(std::span<char>) override { return fail("read /dev/tty: input/output error"); }
};

TEST_F(ShareTest, PromptFailuresAreCommandFailures) {
  FailingReader broken;
  // A read failure is not an abort, so the command fails with status 1 instead of printing
  // "Sharing unchanged.".
  auto unreadable = vorn({"share", "box"}, {.in = &broken, .input_tty = true, .output_tty = true});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "Error: read /dev/tty: input/output error\n");

  // The context is cancelled before the run. Even with "2\n" available to read, the run must end
  // as interrupted with status 130.
  Context cancelled = Context::background().with_cancel();
  cancelled.cancel();
  io::StringReader typed("2\n");
  auto interrupted =
      vorn({"share", "box"}, {.in = &typed, .input_tty = true, .output_tty = true, .ctx = cancelled});
  EXPECT_EQ(interrupted.status, 130);
  EXPECT_EQ(interrupted.err, "Error: command interrupted\n");
  // Neither failure reached the service, so the count is still zero after both runs.
  EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace vorn::command
