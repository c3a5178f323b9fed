/*
 * Exercises create, start, stop and delete end to end, driving the full command dispatch in
 * process against a fake service. Each test routes replies on `fake`, runs the command with chosen
 * streams, console flags and environment, then checks exit status, both output streams and the
 * requests the fake received. Pseudo-terminals stand in for a console where the delete prompt or
 * the elapsed line must see one. ElapsedLineTest delays replies so the running line is redrawn
 * before it completes. A marker token in the record lets tests assert it appears only in JSON
 * output.
 */
#include "internal/command/computer/computer_mutations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "internal/command/computer/computer_test_fixture.hpp"
#include "platform/console/testing_pty.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;
using console::testing::Pty;
using ::testing::HasSubstr;
using ::testing::Not;

// A marker searched for in every output stream; nothing about its value matters beyond being
// unique.
constexpr std::string_view kRecoveryToken = "rcv-secret-7f3a";

// A record as the service sends it: untrimmed texts, an unknown member, a policy
// without allowed_hosts and a recovery block whose token must never be printed.
std::string record_text(std::string_view slug = "box") {
  // The slug parameter lets tests send padded slugs, to check that human output trims them while
  // JSON keeps them. The oversized number under "extra" checks that numbers pass through JSON
  // unchanged.
  return R"({"id":"c_1","slug":")" + std::string(slug) +
         R"(","status":"running","created_at":"2025-01-01T00:00:00Z","visibility":"private",)"
         R"("public_url":"https://box.example.net","network_policy":{"mode":"open"},"extra":{"n":12345678901234567},)"
         R"("recovery":{"token":")" +
         std::string(kRecoveryToken) +
         R"(","checkpoint_generation":"7","checkpoint_at":"2025-01-01T00:00:00Z",)"
         R"("last_running_at":"2025-01-01T00:00:00Z","reason":"restored","possible_side_effects":false}})";
}

// The same record as JSON output must carry it: allowed_hosts filled in, the
// rest as sent.
json::Value record_out() {
  // Mirrors what normalization adds: the reply omits allowed_hosts, and JSON output carries an
  // empty array. Tests compare parsed values, so member order does not matter.
  auto v = json::parse(record_text());
  v->find("network_policy")->set("allowed_hosts", json::Value::array());
  return *v;
}

// The lifecycle commands through the whole dispatch, in process.
class LifecycleTest : public testing::ComputerCommandTest {};

// Request bodies are compared as text, and the expected strings keep members in sorted key order,
// for example allowed_hosts before mode.
TEST_F(LifecycleTest, CreateSendsOnlyWhatWasGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
  } cases[] = {
      {{}, "{}"},
      {{""}, "{}"},
      {{" my box "}, R"({"slug":" my box "})"},
      {{"box", "--command", "npm start", "--cwd", "/app", "--port", "3000"},
       R"({"slug":"box","start":{"command":"npm start","cwd":"/app","port":3000}})"},
      {{"--cwd", " /srv "}, R"({"start":{"cwd":" /srv "}})"},
      {{"--port", "65535"}, R"({"start":{"port":65535}})"},
      {{"--network", "open"}, R"({"network_policy":{"allowed_hosts":null,"mode":"open"}})"},
      {{"--network", "none"}, R"({"network_policy":{"allowed_hosts":null,"mode":"none"}})"},
      {{"--network", "allowlist"}, R"({"network_policy":{"allowed_hosts":null,"mode":"allowlist"}})"},
      {{"--network", "allowlist", "--allow-host", "a.example,b.example", "--allow-host", " ", "--allow-host",
        "c.example"},
       R"({"network_policy":{"allowed_hosts":["a.example,b.example"," ","c.example"],"mode":"allowlist"}})"},
      {{"--blank"}, R"({"blank":true})"},
      {{"--visibility", "public", "--ttl", "30m"}, R"({"auto_delete_after":"30m","visibility":"public"})"},
      {{"--ttl", " soon-ish "}, R"({"auto_delete_after":" soon-ish "})"},
      {{"web", "--blank", "--visibility", "private", "--network", "allowlist", "--allow-host", "x.example",
        "--ttl", "2h"},
       R"({"auto_delete_after":"2h","blank":true,"network_policy":{"allowed_hosts":["x.example"],"mode":"allowlist"},"slug":"web","visibility":"private"})"},
  };
  // The route is re-set each pass, and the count taken before the run proves that each invocation
  // sent exactly one request.
  for (const auto& c : cases) {
    fake.route("POST", "/api/computers", fake::Reply::json(200, record_text()));
    std::vector<std::string> args{"create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto before = requests();
    auto o = vorn(args);
    ASSERT_EQ(o.status, 0) << o.err;
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, "POST");
    EXPECT_EQ(sent.back().target, "/api/computers");
    // Padded values such as " my box " and " soon-ish " appear unchanged, showing the client never
    // trims what it sends.
    EXPECT_EQ(sent.back().body, c.body) << ::testing::PrintToString(c.args);
    EXPECT_THAT(sent.back().header("Content-Type").value_or(""), HasSubstr("application/json"));
  }
}

// Each case must exit 2 with the message on stderr, empty stdout and no request. Some cases pin
// the rule order: blank before port, port before network, visibility before the allow-host rule.
TEST_F(LifecycleTest, CreateRefusesBadFlagsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--blank", "--command", "x"}, "blank creation cannot include command, cwd, or port"},
      {{"--blank", "--cwd", "/app"}, "blank creation cannot include command, cwd, or port"},
      {{"--blank", "--port", "70000"}, "blank creation cannot include command, cwd, or port"},
      {{"--blank", "--port", "0"}, "port must be between 1 and 65535"},  // passes the blank rule
      {{"--port", "0"}, "port must be between 1 and 65535"},
      {{"--port", "-1"}, "port must be between 1 and 65535"},
      {{"--port", "65536"}, "port must be between 1 and 65535"},
      {{"--port", "70000", "--network", "wide"}, "port must be between 1 and 65535"},
      {{"--network", "wide"}, "network mode must be open, allowlist, or none"},
      {{"--network", "Open"}, "network mode must be open, allowlist, or none"},
      {{"--network", " open"}, "network mode must be open, allowlist, or none"},
      {{"--visibility", "secret", "--allow-host", "a.example"}, "visibility must be public or private"},
      {{"--visibility", "Public"}, "visibility must be public or private"},
      {{"--allow-host", "a.example"}, "--allow-host requires --network allowlist"},
      {{"--network", "none", "--allow-host", "a.example"}, "--allow-host requires --network allowlist"},
  };
  // "box" is always given, so only the flags decide the outcome.
  for (const auto& c : cases) {
    std::vector<std::string> args{"create", "box"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = vorn(args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.err, "Error: " + c.message + "\n");
    EXPECT_EQ(o.out, "");
  }
  // In JSON mode, the same refusal goes to stderr as one object with code invalid_arguments.
  auto json = vorn({"create", "--port", "0", "--json"});
  EXPECT_EQ(json.err, R"({"success":false,"code":"invalid_arguments","error":"port must be between 1 and 65535"})"
                      "\n");
  // Checked once, after every case, so a request from any of them fails the test.
  EXPECT_EQ(requests(), 0u);
}

// The reply's slug is " box ", so human output must show "box" while JSON keeps the padding.
TEST_F(LifecycleTest, CreateEndToEnd) {
  fake.route("POST", "/api/computers", fake::Reply::json(200, record_text(" box ")));

  // Redirected human output: the plain summary, named by the trimmed slug.
  auto human = vorn({"create", "box"});
  // The streams are not consoles here, so the plain summary is printed, stderr stays empty and no
  // escape sequences appear.
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_THAT(human.out, ::testing::StartsWith("✓ Created box with private access and open outbound network\n\n"
                                               "Web   https://box.example.net\n"));
  EXPECT_THAT(human.out, ::testing::EndsWith("\nNext  cd box · open box\n"));
  EXPECT_THAT(human.out, Not(HasSubstr("\x1b[")));
  EXPECT_EQ(human.err, "");

  auto json = vorn({"create", "box", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  json::Value record = record_out();
  record.set("slug", " box ");
  EXPECT_EQ(json::parse(json.out).value(), json::Value::map({{"computer", record}, {"success", true}}));
  // The exact digits must survive, which a round trip through a double would lose.
  EXPECT_THAT(json.out, HasSubstr("12345678901234567")) << "numbers keep their exact value";

  // The recovery token passes through JSON output and nowhere else.
  EXPECT_THAT(json.out, HasSubstr(kRecoveryToken));
  // The token may appear in JSON stdout only; human output and both error streams must never
  // contain it.
  EXPECT_THAT(human.out + human.err + json.err, Not(HasSubstr(kRecoveryToken)));
}

// Each reply fails in both modes with status 1 and empty stdout. A service code such as
// quota_exceeded replaces api_error, an all-space slug counts as empty, and an object nested under
// "computer" is read at the top level, so its id is reported missing.
TEST_F(LifecycleTest, CreateFailures) {
  struct Case {
    fake::Reply reply;
    std::string human, json;
    int status;
  } cases[] = {
      {fake::Reply::json(404, R"({"detail":"not found"})"), "Error: not found\n",
       R"({"success":false,"code":"api_error","error":"not found","status_code":404})", 1},
      {fake::Reply::json(402, R"({"detail":"limit reached","code":"quota_exceeded"})"), "Error: limit reached\n",
       R"({"success":false,"code":"quota_exceeded","error":"limit reached","status_code":402})", 1},
      {fake::Reply::json(200, R"({"id":"c_1","slug":"  "})"),
       "Error: server returned invalid response: response.computer.slug: expected non-empty string\n",
       R"({"success":false,"code":"invalid_response","error":"server returned invalid response: response.computer.slug: expected non-empty string"})",
       1},
      {fake::Reply::json(200, R"({"computer":{"id":"c_1"}})"),
       "Error: server returned invalid response: response.computer.id: expected non-empty string\n",
       R"({"success":false,"code":"invalid_response","error":"server returned invalid response: response.computer.id: expected non-empty string"})",
       1},
  };
  // The same route is replaced for each case, and the human and JSON runs both hit it.
  for (const auto& c : cases) {
    fake.route("POST", "/api/computers", c.reply);
    auto human = vorn({"create", "box"});
    EXPECT_EQ(human.status, c.status);
    EXPECT_EQ(human.err, c.human);
    EXPECT_EQ(human.out, "");
    auto json = vorn({"create", "box", "--json"});
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(json.err, c.json + "\n");
    EXPECT_EQ(json.out, "");
  }
}

// Covers every alias of both commands. The wildcard reply names "  box", so each human line ends
// in "box" whatever was typed, and each request goes out with an empty body.
TEST_F(LifecycleTest, StartAndStopEndToEnd) {
  struct Case {
    std::vector<std::string> args;
    std::string target;
    std::string human;
  } cases[] = {
      {{"start", " box "}, "/api/computers/box/start", "✓ Started box\n"},
      {{"wake", "box"}, "/api/computers/box/start", "✓ Started box\n"},
      {{"resume", "a b/c"}, "/api/computers/a%20b%2Fc/start", "✓ Started box\n"},
      {{"stop", "box"}, "/api/computers/box/archive", "✓ Stopped box\n"},
      {{"sleep", "c_1"}, "/api/computers/c_1/archive", "✓ Stopped box\n"},
      {{"archive", "box"}, "/api/computers/box/archive", "✓ Stopped box\n"},
  };
  // One route serves every case, including the encoded "a%20b%2Fc" target.
  fake.route("POST", "/api/computers/*", fake::Reply::json(200, record_text("  box")));
  for (const auto& c : cases) {
    auto human = vorn(c.args);
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, c.human);
    EXPECT_EQ(human.err, "");
    // Only the latest request is inspected, which is the one just sent.
    auto sent = fake.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.body, "");

    auto args = c.args;
    args.push_back("--json");
    auto json = vorn(args);
    ASSERT_EQ(json.status, 0) << json.err;
    json::Value record = record_out();
    record.set("slug", "  box");
    EXPECT_EQ(json::parse(json.out).value(), json::Value::map({{"computer", record}, {"success", true}}));
    EXPECT_EQ(json.err, "");
  }
}

// "ghost" has no route, so the fake answers with its own 404. "bad" returns a record without
// created_at, which fails validation.
TEST_F(LifecycleTest, StartAndStopFailures) {
  // Matches both /start and /archive under "bad".
  fake.route("POST", "/api/computers/bad/*", fake::Reply::json(200, R"({"id":"c_1","slug":"bad","status":"cold"})"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"start", "ghost"}, "Error: not found\n", 1},  // nothing routed: the service's own 404
      {{"stop", "ghost", "--json"},
       R"({"success":false,"code":"api_error","error":"not found","status_code":404})"
       "\n",
       1},
      {{"start", "bad"}, "Error: server returned invalid response: response.computer.created_at: expected non-empty string\n",
       1},
      {{"start"}, "Error: computer is required\n", 2},
      {{"stop", "  "}, "Error: computer is required\n", 2},
      {{"start", ".."}, "", 2},
      {{"stop", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n", 2},
  };
  for (const auto& c : cases) {
    auto before = requests();
    auto o = vorn(c.args);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args);
    // An empty expected message means the text is not compared, as for "..".
    if (!c.err.empty()) {
      EXPECT_EQ(o.err, c.err);
    }
    EXPECT_EQ(o.out, "");
    // Status 2 marks a local refusal, which must leave the request count unchanged.
    if (c.status == 2) {
      EXPECT_EQ(requests(), before) << "refused before any request";
    }
  }
}

// The reply body is deliberately unrelated, showing that the output depends only on the typed
// name. The name is trimmed and percent-encoded in the path but printed as given, for example "a
// b".
TEST_F(LifecycleTest, DeleteWithForce) {
  fake.route("DELETE", "/api/computers/*", fake::Reply::json(200, R"({"deleted":"something else"})"));
  struct Case {
    std::vector<std::string> args;
    std::string target;
    std::string out;
  } cases[] = {
      {{"delete", " box ", "--force"}, "/api/computers/box", "✓ Deleted box\n"},
      {{"rm", "-y", "c_1"}, "/api/computers/c_1", "✓ Deleted c_1\n"},
      {{"remove", "a b", "-y"}, "/api/computers/a%20b", "✓ Deleted a b\n"},
      {{"rmdir", "box", "--force", "--json"}, "/api/computers/box", R"({"deleted":true,"id":"box","success":true})"
                                                                    "\n"},
  };
  for (const auto& c : cases) {
    auto o = vorn(c.args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    auto sent = fake.requests().back();
    EXPECT_EQ(sent.method, "DELETE");
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.body, "");
  }

  // A 204 with no body still counts as success.
  fake.route("DELETE", "/api/computers/gone", fake::Reply{.status = 204});
  EXPECT_EQ(vorn({"delete", "gone", "-y"}).out, "✓ Deleted gone\n");

  // A service error is reported as api_error with its status code, even with --force.
  fake.route("DELETE", "/api/computers/ghost", fake::Reply::json(404, R"({"detail":"computer not found"})"));
  auto missing = vorn({"delete", "ghost", "--force", "--json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            R"({"success":false,"code":"api_error","error":"computer not found","status_code":404})"
            "\n");
  EXPECT_EQ(missing.out, "");
}

// `{}` means no console at all, and `console` makes all three streams consoles. Dot names are
// refused even with --force and before any question, and JSON refuses even on a full console.
TEST_F(LifecycleTest, DeleteRefusesWithoutARequest) {
  testing::RunSetup console{.input_tty = true, .output_tty = true, .error_tty = true};
  struct Case {
    std::vector<std::string> args;
    testing::RunSetup setup;
    std::string err;
    int status;
  } cases[] = {
      {{"delete", ".", "--force"}, {}, R"(Error: invalid computer ".": "." and ".." are not names)"
                                       "\n",
       2},
      {{"delete", "..", "-y"}, {}, R"(Error: invalid computer "..": "." and ".." are not names)"
                                   "\n",
       2},
      {{"delete", " .. "}, console, R"(Error: invalid computer "..": "." and ".." are not names)"
                                    "\n",
       2},
      {{"delete"}, console, "Error: computer is required\n", 2},
      {{"delete", "box"}, {}, "Error: deletion requires --force in structured or noninteractive use\n", 2},
      {{"delete", "box"}, {.input_tty = true}, "Error: deletion requires --force in structured or noninteractive use\n",
       2},
      {{"delete", "box"}, {.output_tty = true}, "Error: deletion requires --force in structured or noninteractive use\n",
       2},
      {{"delete", "box", "--json"}, console,
       R"({"success":false,"code":"confirmation_required","error":"deletion requires --force in structured or noninteractive use"})"
       "\n",
       2},
  };
  // The setup comes from each case, so console flags vary while the arguments stay alike.
  for (const auto& c : cases) {
    auto o = vorn(c.args, c.setup);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // No case may reach the service.
  EXPECT_EQ(requests(), 0u);
}

// Line-by-line answers: what a screen reader, a dumb terminal or a piped-in
// console gets.
TEST_F(LifecycleTest, DeleteAsksFirst) {
  // TERM=dumb selects the line-by-line prompt, and the fake answers 204.
  fake.route("DELETE", "/api/computers/box", fake::Reply{.status = 204});
  const std::string question = "Delete box permanently? [y/N] ";
  struct Case {
    std::string typed;
    bool deleted;
  } cases[] = {
      {"y\n", true},       {"Delete\n", true}, {"yes\n", true}, {"n\n", false},
      {"cancel\n", false}, {"\n", false},      {"", false},  // end of input: the user gave up
      {"maybe\nY\n", true},
  };
  // An unrecognized answer such as "maybe" asks again, so the next line decides. End of input
  // counts as giving up and is reported as a cancellation with status 0.
  for (const auto& c : cases) {
    io::StringReader typed(c.typed);
    auto before = fake.count("DELETE", "/api/computers/box");
    auto o = vorn({"delete", "box"}, {.in = &typed, .input_tty = true, .output_tty = true, .env = {{"TERM", "dumb"}}});
    EXPECT_EQ(o.status, 0) << c.typed;
    EXPECT_THAT(o.out, ::testing::StartsWith(question));
    EXPECT_THAT(o.out, ::testing::EndsWith(c.deleted ? "✓ Deleted box\n" : "Deletion cancelled.\n")) << c.typed;
    EXPECT_EQ(o.err, "");
    // Counting per path shows that only confirmed answers sent a DELETE.
    EXPECT_EQ(fake.count("DELETE", "/api/computers/box"), before + (c.deleted ? 1 : 0)) << c.typed;
  }
}

// Stands for an unreadable console: every read fails with the same error.
class FailingReader final : public io::Reader {
 public:
  Result<std::size_t> read(std::span<char>) override { return fail("read /dev/tty: input/output error"); }
};

// A failed read ends with status 1 and the reader's message. A context cancelled before the prompt
// ends with status 130 and "command interrupted", and neither path sends a request.
TEST_F(LifecycleTest, PromptFailuresAreCommandErrors) {
  FailingReader broken;
  auto unreadable = vorn({"delete", "box"}, {.in = &broken, .input_tty = true, .output_tty = true});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "Error: read /dev/tty: input/output error\n");

  Context cancelled = Context::background().with_cancel();
  cancelled.cancel();
  io::StringReader typed("y\n");
  auto interrupted =
      vorn({"delete", "box"}, {.in = &typed, .input_tty = true, .output_tty = true, .ctx = cancelled});
  EXPECT_EQ(interrupted.status, 130);
  EXPECT_EQ(interrupted.err, "Error: command interrupted\n");
  EXPECT_EQ(requests(), 0u);
}

// With TERM=xterm, the key-driven prompt runs. "y" confirms, Enter keeps the initial Cancel, the
// left-arrow sequence then Enter moves to Delete, and Escape alone cancels.
TEST_F(LifecycleTest, DeleteLivePromptOnAConsole) {
  fake.route("DELETE", "/api/computers/box", fake::Reply{.status = 204});
  struct Case {
    std::string keys;
    std::string tail;
    std::size_t deletes;
  } cases[] = {
      {"y", "✓ Deleted box\r\n", 1},
      {"\r", "Deletion cancelled.\r\n", 0},  // the answer starts at Cancel
      {"\x1b[D\r", "✓ Deleted box\r\n", 1},
      {"\x1b", "Deletion cancelled.\r\n", 0},
  };
  // The fake's count accumulates across cases, so the expected total is summed the same way.
  std::size_t deletes = 0;
  for (const auto& c : cases) {
    // A fresh pseudo-terminal per case; the keys are typed before the command starts and wait in
    // its input.
    Pty pty;
    ASSERT_TRUE(pty.ok());
    io::FdReader in(pty.terminal());
    io::FdWriter out(pty.terminal());
    // Typed before the command runs, so the prompt reads the keys as soon as it starts.
    pty.type(c.keys);
    auto o = vorn({"delete", "box"}, {.in = &in, .out = &out, .input_tty = true, .output_tty = true,
                                          .env = {{"TERM", "xterm"}, {"NO_COLOR", ""}}});
    EXPECT_EQ(o.status, 0) << o.err;
    std::string screen = pty.drain();
    EXPECT_THAT(screen, HasSubstr("Delete box permanently?"));
    EXPECT_THAT(screen, HasSubstr("Cancel"));
    EXPECT_THAT(screen, ::testing::EndsWith(c.tail)) << ::testing::PrintToString(screen);
    deletes += c.deletes;
    EXPECT_EQ(fake.count("DELETE", "/api/computers/box"), deletes);
  }
}

// Standard output and error on one pseudo-terminal, as in an interactive shell;
// the reply is held back long enough for the running line to be drawn.
class ElapsedLineTest : public LifecycleTest {
 protected:
  // Keeps the command's result together with everything drawn on the shared terminal.
  struct Screen {
    testing::CommandOutcome outcome;
    std::string text;
  };
  // Standard output and standard error share one terminal, so the screen text shows exactly how
  // the line and the result interleave.
  Screen on_console(const std::vector<std::string>& args, Env env = {{"TERM", "xterm"}, {"NO_COLOR", ""}}) {
    Pty pty(200);
    EXPECT_TRUE(pty.ok());
    io::FdWriter terminal(pty.terminal());
    Screen s;
    s.outcome = vorn(args, {.out = &terminal, .err = &terminal, .output_tty = true, .error_tty = true,
                                .env = std::move(env)});
    s.text = pty.drain();
    return s;
  }
  // Delaying the reply headers by 300 ms gives the elapsed line time to be redrawn at least once
  // before it completes.
  static fake::Reply slow(fake::Reply reply) {
    reply.header_delay = 300ms;
    return reply;
  }
};

// Output must start with the cursor-hide sequence and a redraw frame, repeat the running label at
// least twice, and finish with a ✓ frame, the done label and the cursor-show sequence. Unnamed
// create runs show "Creating computer".
TEST_F(ElapsedLineTest, LabelsWhileRunningAndAtTheEnd) {
  fake.route("POST", "/api/computers", slow(fake::Reply::json(200, record_text(" box "))));
  fake.route("POST", "/api/computers/*", slow(fake::Reply::json(200, record_text(" box "))));
  struct Case {
    std::vector<std::string> args;
    std::string running, done;
  } cases[] = {
      {{"create", "box"}, "Creating box", "Created box"},
      {{"create"}, "Creating computer", "Created box"},
      {{"create", ""}, "Creating computer", "Created box"},
      {{"start", " box "}, "Waking box", "Ready box"},
      {{"stop", "box"}, "Archiving box", "Archived box"},
  };
  for (const auto& c : cases) {
    auto s = on_console(c.args);
    ASSERT_EQ(s.outcome.status, 0) << s.text;
    // Each frame starts with a carriage return and an erase-line, then an elapsed time under one
    // second.
    const std::string redraw = "\r\x1b[2K  0:00.";
    EXPECT_THAT(s.text, ::testing::StartsWith("\x1b[?25l" + redraw)) << ::testing::PrintToString(s.text);
    // The first ✓ frame splits the running frames from the final output.
    auto final_at = s.text.find("\r\x1b[2K✓ 0:00.");
    ASSERT_NE(final_at, std::string::npos) << ::testing::PrintToString(s.text);
    std::string running = s.text.substr(0, final_at), rest = s.text.substr(final_at);
    std::size_t draws = 0;
    // Counts every occurrence of the running label before the final frame.
    for (auto at = running.find(c.running); at != std::string::npos; at = running.find(c.running, at + 1)) {
      ++draws;
    }
    EXPECT_GE(draws, 2u) << "redrawn while the request runs: " << ::testing::PrintToString(running);
    // The completed line ends by showing the cursor again, then a new line.
    EXPECT_THAT(rest, HasSubstr("  " + c.done + "\x1b[?25h\r\n")) << ::testing::PrintToString(rest);
    EXPECT_THAT(s.text, Not(HasSubstr(kRecoveryToken)));
    // Only create prints more after the completed line: the access lines and next steps, without
    // the plain "Created box with" summary.
    if (c.args[0] == "create") {
      // After the line: the access block and the next steps, nothing repeated.
      EXPECT_THAT(rest, HasSubstr("\x1b[?25h\r\nWeb   https://box.example.net\r\n"));
      EXPECT_THAT(rest, ::testing::EndsWith("\r\n\r\nNext  cd box · open box\r\n"));
      EXPECT_THAT(rest, Not(HasSubstr("✓ Created box with")));
    } else {
      // For start and stop, nothing may follow the completed line.
      EXPECT_THAT(rest, ::testing::EndsWith("\x1b[?25h\r\n")) << "the completed line is the whole result";
    }
  }
}

// The create reply lacks a slug, and "ghost" gets a 404. In both cases the line ends with ✗ and
// the failure label, and only then is the error printed on the same terminal.
TEST_F(ElapsedLineTest, FailureCompletesTheLineBeforeTheError) {
  fake.route("POST", "/api/computers", slow(fake::Reply::json(200, R"({"id":"c_1"})")));
  fake.route("POST", "/api/computers/ghost/*", slow(fake::Reply::json(404, R"({"detail":"not found"})")));
  struct Case {
    std::vector<std::string> args;
    std::string failure, error;
  } cases[] = {
      {{"create", "box"}, "  Failed to create box",
       "Error: server returned invalid response: response.computer.slug: expected non-empty string"},
      {{"start", " ghost "}, "  Failed to start ghost", "Error: not found"},
      {{"stop", "ghost"}, "  Failed to stop ghost", "Error: not found"},
  };
  for (const auto& c : cases) {
    auto s = on_console(c.args);
    EXPECT_EQ(s.outcome.status, 1);
    // Searched from the ✗ frame onward, so the error must come after it.
    auto mark = s.text.find("\r\x1b[2K✗ 0:00.");
    ASSERT_NE(mark, std::string::npos) << ::testing::PrintToString(s.text);
    EXPECT_THAT(s.text.substr(mark), ::testing::EndsWith(c.failure + "\x1b[?25h\r\n" + c.error + "\r\n"))
        << ::testing::PrintToString(s.text);
  }
}

// A dumb terminal gets no redraw frames and no cursor sequences, only the final ✓ line with
// elapsed time and label.
TEST_F(ElapsedLineTest, DumbTerminalDrawsOnlyTheFinalLine) {
  fake.route("POST", "/api/computers/*", slow(fake::Reply::json(200, record_text())));
  auto s = on_console({"start", "box"}, {{"TERM", "dumb"}});
  ASSERT_EQ(s.outcome.status, 0);
  // The regex allows any single tenths digit, since the delay is under a second.
  EXPECT_THAT(s.text, ::testing::MatchesRegex("✓ 0:00\\.[0-9]  Ready box\r\n"));
}

// If either stream is redirected, or JSON mode is on, no live line is drawn: the plain result goes
// to stdout, a redirected stderr stays empty, and no cursor-hide sequence appears.
TEST_F(ElapsedLineTest, NoLineUnlessBothStreamsAreConsolesAndOutputIsHuman) {
  fake.route("POST", "/api/computers", fake::Reply::json(200, record_text()));
  fake.route("POST", "/api/computers/*", fake::Reply::json(200, record_text()));
  struct Case {
    std::vector<std::string> args;
    bool output_tty, error_tty;
    std::string out_prefix;
  } cases[] = {
      {{"start", "box"}, true, false, "✓ Started box\n"},  // standard error redirected
      {{"stop", "box"}, false, true, "✓ Stopped box\n"},   // standard output redirected
      {{"create", "box"}, true, false, "✓ Created box with private access and open outbound network\n"},
      {{"create", "box"}, false, true, "✓ Created box with private access and open outbound network\n"},
      {{"start", "box", "--json"}, true, true, "{\"computer\":"},
      {{"create", "box", "--json"}, true, true, "{\"computer\":"},
  };
  // Each case gets its own terminal, and whichever stream is not a console writes to a string
  // instead.
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    io::FdWriter terminal(pty.terminal());
    // Captures whichever stream is not routed to the terminal.
    io::StringWriter redirected_out, redirected_err;
    auto o = vorn(c.args, {.out = c.output_tty ? static_cast<io::Writer*>(&terminal) : &redirected_out,
                               .err = c.error_tty ? static_cast<io::Writer*>(&terminal) : &redirected_err,
                               .output_tty = c.output_tty,
                               .error_tty = c.error_tty,
                               .env = {{"TERM", "xterm"}, {"NO_COLOR", ""}}});
    ASSERT_EQ(o.status, 0) << ::testing::PrintToString(c.args);
    std::string screen = pty.drain();
    std::string out = c.output_tty ? screen : redirected_out.str();
    std::string err = c.error_tty ? screen : redirected_err.str();
    if (c.output_tty) {
      // The console's line ends are "\r\n"; compare on the plain form.
      std::string plain;
      for (char ch : out)
        if (ch != '\r') plain.push_back(ch);
      out = plain;
    }
    EXPECT_THAT(out, ::testing::StartsWith(c.out_prefix)) << ::testing::PrintToString(c.args);
    EXPECT_THAT(out, Not(HasSubstr("\x1b[")));
    // When both streams are consoles, the screen is shared, so stderr cannot be checked for
    // emptiness separately.
    if (!c.output_tty || !c.error_tty) {
      EXPECT_EQ(err, "") << ::testing::PrintToString(c.args);
    }
    // The cursor-hide sequence would mean a live line was started.
    EXPECT_THAT(err, Not(HasSubstr("\x1b[?25l"))) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace vorn::command
