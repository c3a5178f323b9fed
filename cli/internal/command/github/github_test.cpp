/*
 * Tests the GitHub commands at two levels. Plain functions (matching, login comparison, decoding,
 * integration_error) are called directly on values built here. The commands themselves run through
 * AccountTest's vorn() against a fake service whose routes each test sets. GithubTest's helpers
 * install the canned replies: installations and connect answer fixed paths, polls serves a
 * sequence for session 7 and repeats its last answer, and poll_count counts those polls. Each test
 * checks exact standard output, standard error and exit status, and whether requests were sent or
 * were never made.
 */
#include "internal/command/github/github.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/account/account_test_fixture.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;
using testing::AccountTest;
using testing::Outcome;

// The prefix of every invalid_response message, since the tests compare full texts.
constexpr std::string_view kInvalid = "server returned invalid response: ";
// The URL holds "?" and "&", and the start frame is expected to write it unescaped, unlike an
// installation's object.
constexpr std::string_view kInstallURL = "https://github.example/apps/vorn/installations/new?state=s1&target=org";

// Builds an installation with only an ID and a login in its object; the login is kept as given,
// without the trimming decode applies.
GithubInstallation installation(std::int64_t id, std::string login) {
  json::Value v = json::Value::map({{"id", id}, {"github_account_login", login}});
  return {id, std::move(login), std::move(v)};
}

TEST(GithubMatch, NumbersAreIdsAndEverythingElseALogin) {
  const std::vector<GithubInstallation> installations = {
      installation(12, "octo"), installation(7, "12"),  installation(3, "Zeta"),
      installation(4, "0"),     installation(5, "-3"),  installation(6, "Stra\xC3\x9F" "e"),
  };
  // want 0 can mean "no match" because every ID in the list is positive.
  struct Case {
    std::string text;
    std::int64_t want;  // 0: no match
  } cases[] = {
      {"12", 12},  // the ID, although a login reads "12"
      {"+7", 7},
      {"007", 7},
      {"99", 0},  // a number never falls back to the logins
      {"0", 4},
      {"-3", 5},
      {"zeta", 3},
      {"ZETA", 3},
      {" zeta", 0},  // untrimmed
      {"zeta ", 0},
      {"STRASSE", 0},  // no full folding: one code point never becomes two
      {"STRA\xE1\xBA\x9E" "E", 6},  // capital sharp s folds to the small one
      {"", 0},
  };
  // The failing text is printed in quotes so that leading or trailing spaces show.
  for (const auto& c : cases) {
    auto match = match_github_installation(c.text, installations);
    EXPECT_EQ(match ? match->id : 0, c.want) << "\"" << c.text << "\"";
  }
}

TEST(GithubMatch, LoginsCompareUnderSimpleCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Octo-Cat", "octo-cAT", true},
      {"k", "\xE2\x84\xAA", true},               // Kelvin sign
      {"S", "\xC5\xBF", true},                   // long s
      {"\xCE\xA3", "\xCF\x82", true},            // capital sigma, final sigma
      {"\xC7\x85", "\xC7\x86", true},            // title-case dz, small dz
      {"\xC3\x84pfel", "\xC3\xA4PFEL", true},    // A and a with diaeresis
      {"i", "\xC4\xB0", false},                  // capital I with dot stays itself
      {"I", "\xC4\xB1", false},                  // dotless i stays itself
      {"\xC3\x9F", "ss", false},
      {"octo", "octocat", false},
      {"octocat", "octo", false},
      {"a\xFF", "A\xFF", true},                  // a stray byte equals itself
      {"a\xFF", "a\xFE", false},
      {"\xFF", "\xEF\xBF\xBD", false},           // and not the replacement character
  };
  // Each pair is checked both ways, so the comparison must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(github_login_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(github_login_equal(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(GithubInstallationDecode, IdAndLoginAreChecked) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"id":0,"github_account_login":"a"})", "x.id"},
      {R"({"id":-4,"github_account_login":"a"})", "x.id"},
      {R"({"id":1.5,"github_account_login":"a"})", "x.id"},
      {R"({"id":"1","github_account_login":"a"})", "x.id: expected number"},
      {R"({"github_account_login":"a"})", "x.id: expected number"},
      {R"({"id":1,"github_account_login":"  "})", "x.github_account_login: expected non-empty string"},
      {R"({"id":1})", "x.github_account_login: expected non-empty string"},
      {R"([1])", "x: expected object"},
  };
  for (const auto& c : cases) {
    // The label "x" makes every expected message start with "x".
    auto decoded = decode_github_installation(*json::parse(c.text), "x");
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().text(), std::string(kInvalid) + c.message);
  }
  // The login is trimmed, while to_json keeps the original value and the extra key, sorts the keys
  // and escapes "<", "&" and ">".
  auto good = decode_github_installation(*json::parse(R"({"id":9,"github_account_login":" org ","x":"<&>"})"), "x");
  ASSERT_TRUE(good.has_value()) << good.error().text();
  EXPECT_EQ(good->id, 9);
  EXPECT_EQ(good->login, "org");
  EXPECT_EQ(json::write(good->to_json()), R"({"github_account_login":" org ","id":9,"x":"\u003c\u0026\u003e"})");
}

TEST(GithubIntegrationError, TheDeadlineComesBeforeTheInterruption) {
  io::StringWriter out, err;
  output::Writer human(out, err, false);
  output::Writer json(out, err, true);
  const vorn::Error cancelled = canceled_error();

  // A zero timeout has already passed when integration_error runs, so the deadline wins over the
  // cancellation.
  Context passed = Context::background().with_timeout(0ns);
  passed.cancel();
  auto late = integration_error(human, cancelled, passed);
  ASSERT_NE(late.find<output::Error>(), nullptr);
  EXPECT_EQ(late.find<output::Error>()->message, "GitHub integration timed out");
  EXPECT_EQ(late.find<output::Error>()->code, "timeout");

  // With the deadline an hour away only the cancellation counts: the code is "interrupted", the
  // exit code 130, and human mode writes nothing to standard output.
  Context running = Context::background().with_timeout(1h);
  running.cancel();
  auto interrupted = integration_error(human, cancelled, running);
  ASSERT_NE(interrupted.find<output::Error>(), nullptr);
  EXPECT_EQ(interrupted.find<output::Error>()->code, "interrupted");
  EXPECT_EQ(interrupted.find<output::Error>()->exit_code, 130);
  EXPECT_EQ(out.str(), "");

  // The JSON writer puts the frame on standard output and returns a bare ExitError carrying 130;
  // standard error stays empty.
  auto framed = integration_error(json, cancelled, running);
  ASSERT_NE(framed.find<output::ExitError>(), nullptr);
  EXPECT_EQ(framed.find<output::ExitError>()->status, 130);
  EXPECT_EQ(out.str(), R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})"
                       "\n");
  EXPECT_EQ(err.str(), "");
}

class GithubTest : public AccountTest {
 protected:
  void installations(const std::string& items) {
    reply("GET", "/api/github/installations", R"({"installations":)" + items + "}");
  }

  void connect(std::string_view url = kInstallURL) {
    reply("POST", "/api/github/connect",
          R"({"install_url":")" + std::string(url) + R"(","session_id":7,"expires_at":"2025-01-31T09:15:00Z"})");
  }

  // Answers the polls of session 7 in turn; the last answer repeats.
  void polls(std::vector<std::string> answers) {
    // Both values are shared so every copy of the route handler advances the same counter through
    // the same answers.
    auto replies = std::make_shared<std::vector<std::string>>(std::move(answers));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    fake.route("GET", "/api/github/connect/7", [replies, next](const fake::Request&) {
      std::size_t i = next->fetch_add(1);
      // The index is clamped to the last answer, so polls beyond the list repeat it.
      return fake::Reply::json(200, (*replies)[std::min(i, replies->size() - 1)]);
    });
  }

  std::size_t poll_count() const { return fake.count("GET", "/api/github/connect/7"); }
};

// html_url holds "<", ">" and "&" to show to_json's escaping in both listings and frames.
const std::string kOrg = R"({"id":42,"github_account_login":"my-org","html_url":"https://github.com/my-org?a=<b>&c"})";
const std::string kOrgEscaped =
    R"({"github_account_login":"my-org","html_url":"https://github.com/my-org?a=\u003cb\u003e\u0026c","id":42})";

TEST_F(GithubTest, ListInTheServicesOrder) {
  installations("[" + kOrg + R"(,{"id":3,"github_account_login":" alpha\u001b[2J "}])");
  auto human = vorn({"github", "list"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "@my-org  installation 42\n@alpha\\x1b[2J  installation 3\n");

  auto json = vorn({"github", "ls", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, R"({"success":true,"installations":[)" + kOrgEscaped +
                          R"(,{"github_account_login":" alpha\u001b[2J ","id":3}]})"
                          "\n");

  // An empty list gives the message line in human mode and an empty array in JSON.
  installations("[]");
  EXPECT_EQ(vorn({"github", "list"}).out, "No GitHub installations.\n");
  EXPECT_EQ(vorn({"github", "list", "--json"}).out, R"({"success":true,"installations":[]})"
                                                    "\n");

  // A bad element fails the command with status 1 and its indexed path.
  installations(R"([{"id":0,"github_account_login":"a"}])");
  auto bad = vorn({"github", "list"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: " + std::string(kInvalid) + "response.installations[0].id\n");
}

TEST_F(GithubTest, DisconnectByIdOrLogin) {
  // Login "12" next to ID 12 checks that a number always picks the ID.
  installations(R"([{"id":12,"github_account_login":"octo"},{"id":5,"github_account_login":"12"},)"
                R"({"id":3,"github_account_login":"Zeta"}])");
  // A wildcard route answers a DELETE of any ID.
  fake.route("DELETE", "/api/github/installations/*", fake::Reply::json(200, "{}"));

  auto by_id = vorn({"github", "disconnect", "12"});
  ASSERT_EQ(by_id.status, 0) << by_id.err;
  EXPECT_EQ(by_id.out, "\u2713 Disconnected GitHub @octo\n");
  EXPECT_EQ(fake.requests().back().target, "/api/github/installations/12");

  // The alias and the case-insensitive login match together; the DELETE still targets the ID, 3.
  auto by_login = vorn({"github", "rm", "zETA", "--json"});
  ASSERT_EQ(by_login.status, 0) << by_login.err;
  EXPECT_EQ(by_login.out, R"({"success":true,"disconnected":true,"id":3,"owner":"Zeta"})"
                          "\n");
  EXPECT_EQ(fake.requests().back().method, "DELETE");
  EXPECT_EQ(fake.requests().back().target, "/api/github/installations/3");

  const std::size_t before = fake.count("DELETE", "/api/github/installations/12") +
                             fake.count("DELETE", "/api/github/installations/3");
  // "99" is numeric with no fallback, "zeta " is untrimmed, and "nobody" matches no login; each
  // exits 2.
  for (std::string text : {"99", "zeta ", "nobody"}) {
    auto missing = vorn({"github", "disconnect", text});
    EXPECT_EQ(missing.status, 2) << text;
    EXPECT_EQ(missing.err, "Error: github installation not found: " + text + "\n");
  }
  EXPECT_EQ(fake.count("DELETE", "/api/github/installations/12") + fake.count("DELETE", "/api/github/installations/3"),
            before);
  // A missing argument fails the argument check with status 2.
  EXPECT_EQ(vorn({"github", "disconnect"}).status, 2);
}

TEST_F(GithubTest, IntegrateWaitsForTheInstallationAndWritesTwoFrames) {
  connect();
  // Two pending answers, then the installation: the command must poll exactly three times.
  polls({R"({"status":"pending"})", R"({"installation":null,"status":"pending"})", R"({"installation":)" + kOrg + "}"});
  auto o = vorn({"integrate", "github", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, R"({"type":"authorization_required","install_url":")" + std::string(kInstallURL) +
                       R"(","session_id":7,"expires_at":"2025-01-31T09:15:00Z"})"
                       "\n"
                       R"({"type":"complete","success":true,"installation":)" +
                       kOrgEscaped + "}\n");
  EXPECT_EQ(poll_count(), 3u);
  auto sent = fake.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/github/connect");
  // The connect request is a POST with an empty body.
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(GithubTest, AnInstallationInTheFirstReplyNeedsNoPause) {
  connect();
  polls({R"({"installation":)" + kOrg + "}"});
  auto o = vorn({"integrate", "github", "--no-open"});
  ASSERT_EQ(o.status, 0) << o.err;
  // With --no-open in human mode, the URL line comes before the success line.
  EXPECT_EQ(o.out, "Connect GitHub: " + std::string(kInstallURL) + "\n\u2713 GitHub connected\n");
  // An installation in the first reply ends the wait after a single poll.
  EXPECT_EQ(poll_count(), 1u);
}

TEST_F(GithubTest, WaitPollsUntilTheInstallationAppears) {
  polls({R"({"status":"pending"})", R"({"installation":null})", R"({"status":"pending","installation":null})",
         R"({"installation":)" + kOrg + "}"});
  auto client = api::Client::make(env(), "");
  ASSERT_TRUE(client.has_value());
  // A 1ms pause keeps the four polls quick.
  auto found = wait_for_github(Context::background(), *client, 7, 1ms);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->id, 42);
  EXPECT_EQ(poll_count(), 4u);

  // An installation that fails to decode ends the wait with that error instead of polling again.
  polls({R"({"installation":{"id":42}})"});
  auto bad = wait_for_github(Context::background(), *client, 7, 1ms);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            std::string(kInvalid) + "response.installation.github_account_login: expected non-empty string");
}

TEST_F(GithubTest, AFinishedSessionOrAPassedDeadlineIsATimeOut) {
  const std::string start = R"({"type":"authorization_required","install_url":")" + std::string(kInstallURL) +
                            R"(","session_id":7,"expires_at":"2025-01-31T09:15:00Z"})"
                            "\n";
  const std::string timed_out =
      R"({"type":"error","success":false,"code":"timeout","error":"GitHub integration timed out"})"
                                "\n";
  connect();
  // One ends the first reply, the other a later one.
  for (auto answers : {std::vector<std::string>{R"({"status":"expired"})"},
                       std::vector<std::string>{R"({"status":"pending"})", R"({"status":"failed"})"}}) {
    polls(answers);
    auto o = vorn({"integrate", "github", "--json"});
    EXPECT_EQ(o.status, 1) << answers.back();
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, start + timed_out);
  }

  // A session that stays pending with a one-second timeout must end on the deadline.
  polls({R"({"status":"pending"})"});
  auto json = vorn({"integrate", "github", "--json", "--timeout", "1"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, start + timed_out);

  auto human = vorn({"integrate", "github", "--no-open", "--timeout=1"});
  EXPECT_EQ(human.status, 1);
  // In human mode the URL line stays on standard output and the error goes to standard error.
  EXPECT_EQ(human.out, "Connect GitHub: " + std::string(kInstallURL) + "\n");
  EXPECT_EQ(human.err, "Error: GitHub integration timed out\n");
}

TEST_F(GithubTest, InJsonModeEveryFailureAfterTheFlagCheckIsAFrame) {
  struct Case {
    std::vector<std::string> args;
    std::string connect_reply;
    int connect_status;
    int status;
    std::string code, message;
  } cases[] = {
      {{"--base-url", "nowhere"}, "{}", 200, 2, "invalid_arguments", "Vorn Computers API base URL is invalid"},
      {{}, R"({"detail":"GitHub App is not configured"})", 503, 1, "api_error", "GitHub App is not configured"},
      {{}, R"({"install_url":" ","session_id":7,"expires_at":"x"})", 200, 1, "invalid_response",
       std::string(kInvalid) + "response.install_url: expected non-empty string"},
      {{}, R"({"install_url":"https://x.test","session_id":0,"expires_at":"x"})", 200, 1, "invalid_response",
       std::string(kInvalid) + "response.session_id"},
      {{}, R"({"install_url":"https://x.test","session_id":7})", 200, 1, "invalid_response",
       std::string(kInvalid) + "response.expires_at: expected non-empty string"},
  };
  for (const auto& c : cases) {
    reply("POST", "/api/github/connect", c.connect_reply, c.connect_status);
    std::vector<std::string> args = {"integrate", "github", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = vorn(args);
    EXPECT_EQ(o.status, c.status) << c.message;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, R"({"type":"error","success":false,"code":")" + c.code + R"(","error":")" + c.message + "\"}\n");

    // The same failure on standard error in human mode.
    args.erase(args.begin() + 2);
    auto human = vorn(args);
    EXPECT_EQ(human.status, c.status);
    EXPECT_EQ(human.out, "");
    EXPECT_EQ(human.err, "Error: " + c.message + "\n");
  }

  // A poll failure comes after the start frame, so only the end of the output is compared.
  connect();
  fake.route("GET", "/api/github/connect/7", fake::Reply::json(500, R"({"detail":"poll failed"})"));
  auto o = vorn({"integrate", "github", "--json"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.ends_with(R"({"type":"error","success":false,"code":"api_error","error":"poll failed"})"
                              "\n"))
      << o.out;
}

TEST_F(GithubTest, TheTimeoutIsCheckedBeforeAnything) {
  // "0" and "-1" fall below the range and "2147484" is one above it. The "nowhere" base URL would
  // also fail, so the timeout message shows the range check runs first.
  for (std::string value : {"0", "-1", "2147484"}) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"integrate", "github", "--timeout", value, "--base-url", "nowhere"};
      if (json) args.push_back("--json");
      auto o = vorn(args);
      EXPECT_EQ(o.status, 2) << value;
      EXPECT_EQ(o.out, "");
      // In JSON mode this error goes to standard error as an object with no "type", since it
      // precedes the stream.
      if (json) {
        EXPECT_EQ(o.err, R"({"success":false,"code":"invalid_arguments","error":"timeout must be a whole number )"
                         R"(between 1 and 2147483 seconds"})"
                         "\n");
      } else {
        EXPECT_EQ(o.err, "Error: timeout must be a whole number between 1 and 2147483 seconds\n");
      }
    }
  }
  // None of the rejected runs reached the fake service.
  EXPECT_EQ(requests(), 0u);

  connect();
  polls({R"({"installation":)" + kOrg + "}"});
  // The upper bound itself is accepted.
  EXPECT_EQ(vorn({"integrate", "github", "--json", "--timeout", "2147483"}).status, 0);
}

}  // namespace
}  // namespace vorn::command
