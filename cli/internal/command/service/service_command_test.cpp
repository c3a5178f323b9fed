/*
 * Exercises the service command family against the fixture's fake server. Record decoding goes
 * through service_lines, decode_service, service_view_json and validate_service. The run, show,
 * status, restart, stop and clear subcommands are driven through the vorn helper, and the test
 * checks the requests the fake records. Argument errors must exit with status 2 before any
 * request, malformed replies with 1, and interruptions with 130. The run form is tried twice: as
 * plain prompts on a reader with terminal flags set, and live on a pseudo-terminal whose input
 * flags must come back unchanged.
 */
#include "internal/command/service/service_command.hpp"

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
using ::testing::HasSubstr;
using ::testing::Not;

// Prefix of every expected error for a malformed reply; each case appends the path of the member
// at fault, such as response.service.port.
constexpr std::string_view kInvalid = "server returned invalid response: ";

// Each reply is decoded twice, once to display lines and once to a view written back as JSON, and
// both must succeed or fail with the same text. The first case shows members reordered, "zzz"
// dropped, " running " trimmed and pid 9007199254740993 (2^53+1, which a double cannot hold)
// written back digit for digit. When configured is false, the status " idle " stays untrimmed and
// the bad command and port are ignored rather than refused.
TEST(ServiceRecord, DecodedShownAndWrittenBack) {
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::string> lines;  // empty: `error` is expected
    std::string json, error;
  } cases[] = {
      {"every member, in declared order, unknown ones dropped",
       R"({"zzz":1,"logs":{"lines":3},"readiness":{"ok":true},"restart_policy":"always","signal":"TERM",)"
       R"("exit_code":0,"ended_at":"t2","started_at":"t1","pid":9007199254740993,"exec_id":"ex_1","port":8080,)"
       R"("cwd":"/app","command":"npm start","public_url":"https://box.example","status":" running ",)"
       R"("configured":true})",
       {"Service: running", "Port: 8080", "Command: npm start", "Working directory: /app"},
       R"({"configured":true,"status":"running","public_url":"https://box.example","command":"npm start",)"
       R"("cwd":"/app","port":8080,"exec_id":"ex_1","pid":9007199254740993,"started_at":"t1","ended_at":"t2",)"
       R"("exit_code":0,"signal":"TERM","restart_policy":"always","readiness":{"ok":true},"logs":{"lines":3}})",
       ""},
      {"port 0 is shown but not written; empty and null members are left out",
       R"({"configured":true,"status":"starting","port":0,"pid":0,"command":"","exit_code":null,"cwd":null})",
       {"Service: starting", "Port: 0"}, R"({"configured":true,"status":"starting"})", ""},
      {"not configured: only the status, as sent",
       R"({"configured":false,"status":" idle ","command":7,"port":"x"})", {"Service: not configured"},
       R"({"configured":false,"status":" idle "})", ""},
      {"not configured without a status", R"({"configured":false})", {"Service: not configured"},
       R"({"configured":false})", ""},
      {"configured as text", R"({"configured":"true","status":"running"})", {}, "",
       std::string(kInvalid) + "response.service.configured"},
      {"configured absent", R"({"status":"running"})", {}, "", std::string(kInvalid) + "response.service.configured"},
      {"a blank status", R"({"configured":true,"status":" "})", {}, "",
       std::string(kInvalid) + "response.service.status: expected non-empty string"},
      {"a port as text", R"({"configured":true,"status":"running","port":"80"})", {}, "",
       std::string(kInvalid) + "response.service.port: expected number"},
      {"a pid that is not whole", R"({"configured":true,"status":"running","pid":1.5})", {}, "",
       std::string(kInvalid) + "response.service.pid"},
      {"a command of another kind", R"({"configured":true,"status":"running","command":["npm"]})", {}, "",
       std::string(kInvalid) + "response.service.command"},
  };
  for (const auto& c : cases) {
    auto reply = json::parse(c.reply).value();
    auto lines = service_lines(reply);
    auto view = decode_service(reply);
    // An empty expected line list selects the failure branch; no success case in the table has
    // zero lines.
    if (c.lines.empty()) {
      ASSERT_FALSE(lines.has_value()) << c.name;
      EXPECT_EQ(lines.error().text(), c.error) << c.name;
      // The view must fail with exactly the same text, so both decoders apply the same member
      // checks.
      ASSERT_FALSE(view.has_value());
      EXPECT_EQ(view.error().text(), c.error) << c.name;
    } else {
      // The streamed message is only evaluated when the assertion fails, so lines.error() is
      // reached only when there is an error.
      ASSERT_TRUE(lines.has_value()) << c.name << ": " << lines.error().text();
      EXPECT_EQ(*lines, c.lines) << c.name;
      ASSERT_TRUE(view.has_value());
      // Compared as exact text, so member order and every omitted member (port 0, empty command,
      // nulls) count.
      EXPECT_EQ(json::write(service_view_json(*view)), c.json) << c.name;
    }
  }
}

// validate_service demands a non-empty status even when configured is false, unlike decoding
// above, where {"configured":false} alone is accepted and shown.
TEST(ServiceRecord, ValidationOfEveryReplyButClear) {
  EXPECT_TRUE(validate_service(json::parse(R"({"configured":false,"status":"idle"})").value()).has_value());
  auto no_status = validate_service(json::parse(R"({"configured":false})").value());
  ASSERT_FALSE(no_status.has_value());
  EXPECT_EQ(no_status.error().text(), std::string(kInvalid) + "response.service.status: expected non-empty string");
  auto text = validate_service(json::parse(R"({"configured":"false","status":"idle"})").value());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), std::string(kInvalid) + "response.service.configured");
}

// kRunning carries an unknown "extra" member, which no expected output contains, so every output
// path must drop it.
class ServiceTest : public testing::ComputerCommandTest {
 protected:
  static constexpr std::string_view kRunning =
      R"({"configured":true,"status":"running","port":8080,"command":"npm start","extra":1})";
};

TEST_F(ServiceTest, RunSendsTheCommandLineAndPort) {
  // A wildcard route, so the same running reply answers run for any computer name.
  fake.route("POST", "/api/computers/*", fake::Reply::json(200, std::string(kRunning)));
  // In the second case the computer " box " is sent untrimmed and percent-escaped. The words after
  // -- are joined with spaces, and a word that needs it is single-quoted, an inner ' becoming
  // '"'"'. The body lists command, then cwd, then port.
  struct Case {
    std::vector<std::string> args;
    std::string target, body;
  } cases[] = {
      {{"service", "run", "box", "--port", "8080", "--", "npm", "start"}, "/api/computers/box/service/run",
       R"({"command":"npm start","port":8080})"},
      {{"service", "run", " box ", "--cwd", "/srv/app", "--port", "8080", "--", "sh", "-c", "echo 'hi' > x"},
       "/api/computers/%20box%20/service/run",
       R"({"command":"sh -c 'echo '\"'\"'hi'\"'\"' > x'","cwd":"/srv/app","port":8080})"},
  };
  for (const auto& c : cases) {
    auto human = vorn(c.args);
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, "Published service on port 8080\n");
    EXPECT_EQ(human.err, "");
    // The last recorded request is the one this invocation sent.
    auto sent = fake.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.body, c.body);
  }
  // --json before the computer still applies. The reply is wrapped as
  // {"success":true,"service":...}, members in declared order, with "extra" gone.
  auto json = vorn({"service", "run", "--json", "box", "--port", "8080", "--", "npm", "start"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, R"({"success":true,"service":{"configured":true,"status":"running","command":"npm start",)"
                      R"("port":8080}})"
                      "\n");

  // A configured reply without a status is refused after the request was sent, so the exit status
  // is 1, not the 2 of argument errors.
  reply("POST", "/api/computers/bad/service/run", R"({"configured":true})");
  auto bad = vorn({"service", "run", "bad", "--port", "1", "--", "x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: " + std::string(kInvalid) + "response.service.status: expected non-empty string\n");
}

// Every case is refused with status 2, nothing on standard output and, checked once after the
// loop, no request. A missing port is an error without a terminal and in JSON mode even on one,
// and "--port 70000" on a console is refused rather than prompted for.
TEST_F(ServiceTest, RunRefusesBeforeAnyRequest) {
  // All three streams are terminals, to show that a terminal does not turn these refusals into a
  // form.
  const testing::RunSetup console{.input_tty = true, .output_tty = true, .error_tty = true};
  const std::string dash = "Error: service command arguments must follow --\n";
  const std::string port = "Error: port must be between 1 and 65535\n";
  struct Case {
    std::vector<std::string> args;
    testing::RunSetup setup;
    std::string err;
  } cases[] = {
      {{"service", "run", "box", "npm", "start"}, {}, dash},
      {{"service", "run", "box", "npm", "--", "start"}, console, dash},
      {{"service", "run", "box", "--port", "3000"}, {}, dash},
      {{"service", "run", "box"}, {}, port},
      {{"service", "run", "box", "--", "npm", "start"}, {}, port},
      {{"service", "run", "box", "--json", "--", "npm", "start"}, console,
       R"({"success":false,"code":"invalid_arguments","error":"port must be between 1 and 65535"})"
       "\n"},
      {{"service", "run", "box", "--port", "70000", "--", "x"}, console, port},
      {{"service", "run", "box", "--port", "-1", "--", "x"}, {}, port},
      {{"service", "run", "", "--port", "1", "--", "x"}, {}, "Error: computer is required\n"},
      {{"service", "run", " ", "--port", "1", "--", "x"}, {}, "Error: computer is required\n"},
      {{"service", "run", ".", "--port", "1", "--", "x"}, console,
       "Error: invalid computer \".\": \".\" and \"..\" are not names\n"},
      {{"service", "run"}, {}, "Error: requires at least 1 arg(s), only received 0\n"},
      {{"service", "show"}, {}, "Error: computer is required\n"},
      {{"service", "clear", ".."}, {}, "Error: invalid computer \"..\": \".\" and \"..\" are not names\n"},
  };
  for (const auto& c : cases) {
    auto o = vorn(c.args, c.setup);
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
  }
  // One check for the whole table: none of the refused runs reached the fake server.
  EXPECT_TRUE(fake.requests().empty());
}

// Each case runs in human mode and then with --json appended, and every one of these requests has
// an empty body.
TEST_F(ServiceTest, ReadsAndMutations) {
  reply("GET", "/api/computers/box/service", std::string(kRunning));
  reply("POST", "/api/computers/box/service/restart", std::string(kRunning));
  reply("POST", "/api/computers/box/service/stop", R"({"configured":true,"status":"stopped","exit_code":0})");
  // Whatever the service says about a cleared service, nothing of it is shown.
  reply("DELETE", "/api/computers/box/service", R"({"configured":true,"status":"running","port":1})");
  // A 204 with no body still counts as a clear; output reports configured false whatever the
  // service sent.
  fake.route("DELETE", "/api/computers/gone/service", fake::Reply{.status = 204});
  struct Case {
    std::vector<std::string> args;
    std::string method, target, human, json;
  } cases[] = {
      {{"service", "show", " box "}, "GET", "/api/computers/box/service",
       "Service: running\nPort: 8080\nCommand: npm start\n",
       R"({"success":true,"service":{"configured":true,"status":"running","command":"npm start","port":8080}})"},
      {{"service", "status", "box"}, "GET", "/api/computers/box/service",
       "Service: running\nPort: 8080\nCommand: npm start\n",
       R"({"success":true,"service":{"configured":true,"status":"running","command":"npm start","port":8080}})"},
      {{"service", "restart", "box"}, "POST", "/api/computers/box/service/restart", "Restarted service for box\n",
       R"({"success":true,"service":{"configured":true,"status":"running","command":"npm start","port":8080}})"},
      {{"service", "stop", " box"}, "POST", "/api/computers/box/service/stop", "Stopped service for box\n",
       R"({"success":true,"service":{"configured":true,"status":"stopped","exit_code":0}})"},
      {{"service", "clear", "box"}, "DELETE", "/api/computers/box/service", "Cleared service for box\n",
       R"({"success":true,"service":{"configured":false}})"},
      {{"service", "clear", "gone"}, "DELETE", "/api/computers/gone/service", "Cleared service for gone\n",
       R"({"success":true,"service":{"configured":false}})"},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      auto args = c.args;
      // --json after the positional computer is accepted as well.
      if (json) args.push_back("--json");
      auto o = vorn(args);
      ASSERT_EQ(o.status, 0) << ::testing::PrintToString(args) << o.err;
      EXPECT_EQ(o.out, json ? c.json + "\n" : c.human) << ::testing::PrintToString(args);
      EXPECT_EQ(o.err, "");
      auto sent = fake.requests().back();
      EXPECT_EQ(sent.method, c.method);
      EXPECT_EQ(sent.target, c.target);
      EXPECT_EQ(sent.body, "");
    }
  }

  // A configured of 1 is refused like text, with status 1 after the request.
  reply("POST", "/api/computers/odd/service/stop", R"({"configured":1,"status":"stopped"})");
  auto odd = vorn({"service", "stop", "odd"});
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.err, "Error: " + std::string(kInvalid) + "response.service.configured\n");
  // No reply is registered for ghost; the expected failure is a 404 api_error written as a JSON
  // object on standard error.
  auto missing = vorn({"service", "show", "ghost", "--json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, R"({"success":false,"code":"api_error","error":"not found","status_code":404})"
                         "\n");
}

// With ACCESSIBLE set and terminal flags, run prompts line by line for only what the arguments
// left out. Answers are trimmed (" 3000 " gives 3000), and a blank command, "0" or "http" is
// refused with its reason and asked again. Only the start of the output is compared, since the
// published message follows the prompts.
TEST_F(ServiceTest, TheFormLineByLine) {
  fake.route("POST", "/api/computers/box/service/run", fake::Reply::json(200, std::string(kRunning)));
  struct Case {
    std::vector<std::string> args;
    std::string typed;
    std::string shown;
    std::string body;
  } cases[] = {
      {{"service", "run", "box"}, " 3000 \n  python3 -m http.server 3000  \n",
       "Published port: Command: ", R"({"command":"python3 -m http.server 3000","port":3000})"},
      {{"service", "run", "box", "--port", "3000"}, "\n \nnpm start\n",
       "Command: command is required\nCommand: command is required\nCommand: ", R"({"command":"npm start","port":3000})"},
      {{"service", "run", "box", "--", "npm", "start"}, "0\nhttp\n8080\n",
       "Published port: port must be between 1 and 65535\nPublished port: port must be between 1 and 65535\n"
       "Published port: ",
       R"({"command":"npm start","port":8080})"},
  };
  for (const auto& c : cases) {
    io::StringReader typed(c.typed);
    auto o = vorn(c.args, {.in = &typed, .input_tty = true, .output_tty = true, .env = {{"ACCESSIBLE", "1"}}});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with(c.shown)) << o.out;
    EXPECT_EQ(fake.requests().back().body, c.body);
  }

  // The end of the input gives up the form: interrupted, and nothing sent.
  auto before = requests();
  // Empty input ends the form at once: status 130, "command interrupted", and the count is
  // unchanged.
  io::StringReader nothing("");
  auto ended = vorn({"service", "run", "box"}, {.in = &nothing, .input_tty = true, .output_tty = true,
                                                 .env = {{"TERM", "dumb"}}});
  EXPECT_EQ(ended.status, 130);
  EXPECT_EQ(ended.err, "Error: command interrupted\n");
  EXPECT_EQ(requests(), before);
}

// Every read fails with this text, to show that a broken input surfaces verbatim with status 1
// rather than as an interruption.
class FailingReader final : public io::Reader {
 public:
  Result<std::size_t> read(std::span<char>) override { return fail("read /dev/tty: input/output error"); }
};

TEST_F(ServiceTest, FormFailuresAreCommandFailures) {
  FailingReader broken;
  auto unreadable = vorn({"service", "run", "box", "--port", "1"}, {.in = &broken, .input_tty = true, .output_tty = true});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "Error: read /dev/tty: input/output error\n");

  // Cancelled before the run starts, so even with a command ready to read, the form reports an
  // interruption with 130 and nothing is sent.
  Context cancelled = Context::background().with_cancel();
  cancelled.cancel();
  io::StringReader typed("npm start\n");
  auto interrupted = vorn({"service", "run", "box", "--port", "1"},
                          {.in = &typed, .input_tty = true, .output_tty = true, .ctx = cancelled});
  EXPECT_EQ(interrupted.status, 130);
  EXPECT_EQ(interrupted.err, "Error: command interrupted\n");
  EXPECT_EQ(requests(), 0u);
}

// Keys are typed into the pseudo-terminal before the run and read from its buffer. "\r" submits a
// field, "\x7f" erases the refused "0" before "81", and "\x1b" abandons the form with 130. Only
// fields missing from the arguments are drawn, which the hidden texts check.
TEST_F(ServiceTest, TheLiveFormOnAConsole) {
  fake.route("POST", "/api/computers/box/service/run", fake::Reply::json(200, std::string(kRunning)));
  struct Case {
    std::vector<std::string> args;
    std::string keys;
    int status;
    std::string body;  // empty: nothing sent
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {{"service", "run", "box", "--port", "3000"}, "npm start\r", 0, R"({"command":"npm start","port":3000})",
       {"Command npm start"}, {"Published port"}},
      {{"service", "run", "box", "--", "npm", "start"}, "8080\r", 0, R"({"command":"npm start","port":8080})",
       {"Published port 8080"}, {"Command"}},
      // A refused port keeps the field, with the reason under it.
      {{"service", "run", "box", "--", "npm", "start"}, "0\r\x7f"
                                                        "81\r",
       0, R"({"command":"npm start","port":81})", {"port must be between 1 and 65535", "Published port 81"}, {}},
      {{"service", "run", "box"}, "3000\r\x1b", 130, "", {"Published port 3000"}, {}},
  };
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // Recorded so the final check can prove the live form puts the terminal's input mode back on
    // success and on escape alike.
    const tcflag_t before = pty.input_flags();
    io::FdReader in(pty.terminal());
    io::FdWriter out(pty.terminal());
    pty.type(c.keys);
    auto sent_before = requests();
    auto o = vorn(c.args, {.in = &in, .out = &out, .input_tty = true, .output_tty = true,
                           .env = {{"TERM", "xterm"}, {"NO_COLOR", ""}}});
    EXPECT_EQ(o.status, c.status) << o.err;
    std::string screen = pty.drain();
    for (const auto& text : c.shown) EXPECT_THAT(screen, HasSubstr(text));
    for (const auto& text : c.hidden) EXPECT_THAT(screen, Not(HasSubstr(text)));
    // An empty expected body marks the abandoned case: no request and the interrupted error.
    if (c.body.empty()) {
      EXPECT_EQ(requests(), sent_before);
      EXPECT_EQ(o.err, "Error: command interrupted\n");
    } else {
      // Exactly one request per completed form.
      ASSERT_EQ(requests(), sent_before + 1);
      EXPECT_EQ(fake.requests().back().body, c.body);
      EXPECT_THAT(screen, HasSubstr("Published service on port"));
    }
    EXPECT_EQ(pty.input_flags(), before) << "the console's mode is put back";
  }
}

}  // namespace
}  // namespace vorn::command
