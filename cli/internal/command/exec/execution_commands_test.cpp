/*
 * Tests run and exec through the full command line against a fake server, checking request bodies,
 * exit status and what reaches standard output and standard error. RunTest routes the buffered
 * route to an empty successful reply before each test, and cases that need another reply re-route
 * it. Argument tests also check that no request was sent, and a last test pins remote_exit_status
 * on its own.
 */
#include "internal/command/exec/execution_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/command/exec/exec_stream.hpp"
#include "internal/command/exec/execution_test_fixture.hpp"

namespace vorn::command {
namespace {

using ::testing::HasSubstr;
using testing::ExecutionTest;

// A reply with every required field present: empty texts and exit code 0.
constexpr std::string_view kEmptyResult = R"({"stdout":"","stderr":"","exit_code":0})";

// Expected bodies are compared as parsed JSON values, not as text, so key order in the literals
// does not matter.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

class RunTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    fake.route("POST", "/api/computers/box/exec", fake::Reply::json(200, std::string(kEmptyResult)));
  }
};

// An explicit zero uid and gid are sent, an empty --cwd= is sent as an empty string, and flags may
// follow the positionals. Repeated --env names keep the last value, and any later '=' stays in the
// value.
TEST_F(RunTest, TheBodyCarriesExactlyTheFlagsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
  } cases[] = {
      {{"run", "box", "ls -la"}, R"({"command":"ls -la","cwd":"/home/velkin"})"},
      {{"run", "box", "--", "ls"}, R"({"command":"ls","cwd":"/home/velkin"})"},
      // A zero written out is still sent; an empty --cwd too.
      {{"run", "--uid", "0", "--gid=0", "--cwd=", "box", "id"}, R"({"command":"id","cwd":"","gid":0,"uid":0})"},
      {{"run", "box", "env", "--shell", "/bin/zsh", "--env", "A=1", "--env", "A=2", "--env", "B=x=y,z", "--env",
        "C="},
       R"({"command":"env","cwd":"/home/velkin","env":{"A":"2","B":"x=y,z","C":""},"shell":"/bin/zsh"})"},
  };
  for (const auto& c : cases) {
    // The route is re-set for each case and the request count is taken before the call, so each
    // case must send exactly one request.
    fake.route("POST", "/api/computers/box/exec", fake::Reply::json(200, std::string(kEmptyResult)));
    auto before = fake.requests().size();
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Empty output writes nothing at all in human mode.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(json::parse(requests.back().body).value(), parsed(c.body)) << requests.back().body;
  }
}

// Each failure ends with status 2 and a plain message on standard error. A blank computer or
// command counts as missing, and a third positional is refused by the two-argument limit.
TEST_F(RunTest, ArgumentFailuresSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"run"}, "computer is required"},
      {{"run", " ", "ls"}, "computer is required"},
      {{"run", "box"}, "command is required"},
      {{"run", "box", "  "}, "command is required"},
      {{"run", "box", "ls", "/tmp"}, "accepts at most 2 arg(s), received 3"},
      {{"run", "box", "env", "--env", "=x"}, "invalid environment value: =x"},
      {{"run", "box", "env", "--env", "A=1", "--env", "A"}, "invalid environment value: A"},
  };
  for (const auto& c : cases) {
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
  }
  // In JSON mode the same failure is a record on standard error with code invalid_arguments.
  auto r = vorn({"run", "box", "env", "--env", "A", "--json"});
  EXPECT_EQ(r.err, R"({"success":false,"code":"invalid_arguments","error":"invalid environment value: A"})"
                   "\n");
  // None of the failures above reached the server.
  EXPECT_TRUE(fake.requests().empty());
}

// The first case accepts a null signal and writes the texts raw. The --json cases show the
// record's fields and that success follows the exit code. 9007199254740993 is 2^53 + 1, past what
// a double holds exactly, so the record keeps it digit for digit while the process ends with 1,
// its low byte.
TEST_F(RunTest, OutputAndTheRemoteStatus) {
  struct Case {
    std::string reply;
    std::vector<std::string> extra;
    int status;
    std::string out, err;
  } cases[] = {
      // Written raw: no escaping, no added newline.
      {R"({"stdout":"a\u001b[1m\n","stderr":"b","exit_code":3,"signal":null})", {}, 3, "a\x1b[1m\n", "b"},
      {R"({"stdout":"x","stderr":"","exit_code":3,"signal":"SIGTERM"})", {"--json"}, 3,
       R"({"success":false,"executed":true,"stdout":"x","stderr":"","exit_code":3,"signal":"SIGTERM"})"
       "\n",
       ""},
      {R"({"stdout":"x","stderr":"e","exit_code":0})", {"--json"}, 0,
       R"({"success":true,"executed":true,"stdout":"x","stderr":"e","exit_code":0})"
       "\n",
       ""},
      // The true code stays in the record, digit for digit.
      {R"({"stdout":"","stderr":"","exit_code":9007199254740993})", {"--json"}, 1,
       R"({"success":false,"executed":true,"stdout":"","stderr":"","exit_code":9007199254740993})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    fake.route("POST", "/api/computers/box/exec", fake::Reply::json(200, c.reply));
    std::vector<std::string> args = {"run", "box", "work"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = vorn(args);
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Each reply breaks one field. The failure names that field, writes nothing to standard output and
// ends with 1.
TEST_F(RunTest, MalformedRepliesNameTheField) {
  struct Case {
    std::string reply;
    std::string label;
  } cases[] = {
      {R"({"stderr":"","exit_code":0})", "response.stdout"},
      {R"({"stdout":"","stderr":1,"exit_code":0})", "response.stderr"},
      {R"({"stdout":"","stderr":"","exit_code":1.5})", "response.exit_code"},
      {R"({"stdout":"","stderr":"","exit_code":0,"signal":9})", "response.signal"},
  };
  for (const auto& c : cases) {
    fake.route("POST", "/api/computers/box/exec", fake::Reply::json(200, c.reply));
    auto r = vorn({"run", "box", "ls", "--json"});
    EXPECT_EQ(r.status, 1) << c.reply;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(R"("code":"invalid_response","error":"server returned invalid response: )" +
                                 c.label));
  }
}

// A 409 saying "Computer is NOT running" matches in any letter case and is rewritten with the
// computer name. A 504 with code timeout gets the 180-second explanation, and other errors pass
// unchanged. Code and status_code are kept in every case.
TEST_F(RunTest, RefusalsAreRewrittenToSayWhatToDo) {
  struct Case {
    int http;
    std::string reply;
    std::string want;
  } cases[] = {
      {409, R"({"detail":"Computer is NOT running","code":"conflict"})",
       R"({"success":false,"code":"conflict","error":"computer is not running; run vorn start box first",)"
       R"("status_code":409})"},
      {504, R"({"detail":"gateway timeout","code":"timeout"})",
       R"({"success":false,"code":"timeout","error":"command result timed out after 180 seconds; the remote )"
       R"(process may still be running. Use vorn exec for long-running commands","status_code":504})"},
      {500, R"({"detail":"boom","code":"internal"})",
       R"({"success":false,"code":"internal","error":"boom","status_code":500})"},
  };
  for (const auto& c : cases) {
    fake.route("POST", "/api/computers/box/exec", fake::Reply::json(c.http, c.reply));
    auto r = vorn({"run", "box", "ls", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.want + "\n");
  }
  // exec shares the not-running rewrite, naming the computer as typed.
  fake.route("POST", "/api/computers/box/exec/stream",
             fake::Reply::json(409, R"({"detail":"computer is not running","code":"conflict"})"));
  EXPECT_EQ(vorn({"exec", "box", "--", "ls"}).err, "Error: computer is not running; run vorn start box first\n");
}

// exec needs exactly the computer before -- and at least one word after it, and --shell-line needs
// exactly one word. Each case fails with status 2 before any request.
TEST_F(ExecutionTest, ExecArgumentRules) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"exec", "box", "ls"}, "command arguments must follow --"},
      {{"exec", "--", "ls"}, "command arguments must follow --"},
      {{"exec", "box", "x", "--", "ls"}, "command arguments must follow --"},
      {{"exec", "box", "--"}, "a command is required after --"},
      {{"exec", "--shell-line", "box", "--", "ls", "-l"}, "--shell-line requires one command line after --"},
      {{"exec", "--env", "A", "box", "--", "env"}, "invalid environment value: A"},
      {{"exec"}, "requires at least 1 arg(s), only received 0"},
  };
  for (const auto& c : cases) {
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
  }
  EXPECT_TRUE(fake.requests().empty());
}

// Covers quoting of joined words, a shell line sent as typed, --stdin encoding (empty input still
// sends an empty field), and input being left unread without --stdin.
TEST_F(ExecutionTest, ExecSendsTheCommandLineAndStandardInput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string body;
  } cases[] = {
      // Joined words are quoted for the remote shell...
      {{"exec", "box", "--", "echo", "it's", "a b", "plain"}, "",
       R"({"command":"echo 'it'\"'\"'s' 'a b' plain","cwd":"/home/velkin"})"},
      // ...a shell line goes as typed.
      {{"exec", "--shell-line", "box", "--", "echo 'a'; ls *"}, "", R"({"command":"echo 'a'; ls *","cwd":"/home/velkin"})"},
      {{"exec", "--stdin", "--uid", "0", "box", "--", "cat"}, "hello",
       R"({"command":"cat","cwd":"/home/velkin","stdin_base64":"aGVsbG8=","uid":0})"},
      {{"exec", "--stdin", "box", "--", "cat"}, "", R"({"command":"cat","cwd":"/home/velkin","stdin_base64":""})"},
      // Without --stdin the input is not read.
      {{"exec", "box", "--", "cat"}, "unread", R"({"command":"cat","cwd":"/home/velkin"})"},
  };
  for (const auto& c : cases) {
    fake::Reply reply;
    // A lone exit 0 frame ends each stream with success, so only the request body decides the
    // case.
    reply.chunks = {{R"({"type":"exit","exit_code":0})"
                     "\n"}};
    fake.route("POST", "/api/computers/box/exec/stream", reply);
    auto before = fake.requests().size();
    auto r = vorn(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(json::parse(requests.back().body).value(), parsed(c.body)) << requests.back().body;
  }
}

// 256 fits an int and passes unchanged. 2^32 has low byte 0 and becomes 1, 2^32 + 3 keeps its low
// byte 3, and -1 passes as it is.
TEST(RemoteExitStatus, WideCodesNeverTruncateToSuccess) {
  EXPECT_EQ(remote_exit_status(3), 3);
  EXPECT_EQ(remote_exit_status(256), 256);  // the entry makes this 1
  EXPECT_EQ(remote_exit_status(-1), -1);
  EXPECT_EQ(remote_exit_status(std::int64_t{1} << 32), 1);
  EXPECT_EQ(remote_exit_status((std::int64_t{1} << 32) + 3), 3);
}

}  // namespace
}  // namespace vorn::command
