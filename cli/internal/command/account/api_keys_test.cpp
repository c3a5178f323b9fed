/*
 * Runs the api-keys subcommands end to end through the account test fixture. Each test registers
 * canned replies on the fake service with reply or fake.route, runs vorn with an argument list,
 * and checks the exit status, both output streams and the requests the fake recorded. ApiKeysTest
 * adds store_session, which saves a config holding a login session and keeps its fresh access
 * token in token_, so tests can compare the Authorization header against it. Tests that need a
 * login call store_session first. Without it only the fixture's environment key is present, and
 * these commands refuse to run.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/command/account/account_test_fixture.hpp"

namespace vorn::command {
namespace {

using testing::AccountTest;
using testing::lines_text;
using testing::Outcome;

// Prefix of every invalid-reply error; each case appends the field path the command names.
constexpr std::string_view kInvalid = "server returned invalid response: ";
// Secret that the fake's create reply returns padded with spaces, so the test can show plain
// output trimming it while JSON keeps it as sent.
constexpr std::string_view kSecret = "vk_live_secret_5a1e";

class ApiKeysTest : public AccountTest {
 protected:
  // Stores a config holding only a session whose access token is fresh and kept in token_.
  void store_session() {
    token_ = testing::fresh_access_token("stored");
    store(config::File{.session = config::Session{token_, "rt", "org_1", "sess_1"}});
  }
  // Access token of the stored session; empty until store_session runs.
  std::string token_;
};

// With a stored session and the environment key both present, api-keys authenticates with the
// session token while whoami uses the environment key; a stored api_key then becomes what api-keys
// sends.
TEST_F(ApiKeysTest, ActsAsTheStoredLoginWhateverTheEnvironmentKey) {
  store_session();
  reply("GET", "/api/api-keys", R"({"api_keys":[]})");
  reply("GET", "/api/auth/whoami", R"({"owner":{"email":"ci@example.com"}})");

  auto list = vorn({"api-keys", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "No API keys.\n");
  // The Bearer header carries the stored session token, not the environment key.
  EXPECT_EQ(last_authorization(), "Bearer " + token_);

  // The same run environment: whoami goes with the environment key.
  auto whoami = vorn({"whoami"});
  ASSERT_EQ(whoami.status, 0) << whoami.err;
  EXPECT_EQ(whoami.out, "ci@example.com (environment)\n");
  EXPECT_EQ(last_authorization(), "Bearer " + std::string(kEnvironmentKey));

  // The stored config now holds only an api_key; ls behaves like list here and must send that key.
  store(config::File{.api_key = "vk_stored"});
  ASSERT_EQ(vorn({"api-keys", "ls"}).status, 0);
  EXPECT_EQ(last_authorization(), "Bearer vk_stored");
}

// With nothing stored, each subcommand fails before any request, in plain and JSON mode alike.
TEST_F(ApiKeysTest, AnEnvironmentKeyAloneIsNotLoggedIn) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"api-keys", "list"}, {"api-keys", "create", "ci"}, {"api-keys", "revoke", "key_1"}}) {
    auto o = vorn(args);
    EXPECT_EQ(o.status, 1) << args[1];
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: not logged in; run vorn signup to create an account or vorn login to sign in\n");
    auto json_args = args;
    json_args.push_back("--json");
    auto json = vorn(json_args);
    // In JSON mode the error goes to stderr as an object carrying the authentication_required
    // code.
    EXPECT_NE(json.err.find(R"("code":"authentication_required")"), std::string::npos) << json.err;
  }
  // Six runs and zero requests: the login check comes before contacting the service.
  EXPECT_EQ(requests(), 0u);
}

TEST_F(ApiKeysTest, ListShowsEachKeyAndPassesTheArrayOnUnchanged) {
  store_session();
  // Four records: a padded id with an offset expiry, an empty expiry with last_used_at, a
  // non-timestamp created_at holding an escape sequence with null optionals, and a record whose
  // optional members are absent.
  const std::string keys =
      R"([{"id":" key_1 ","name":"laptop","created_at":"2025-01-31T09:05:59Z","expires_at":"2025-03-01T00:00:00+01:00","scope":"all"},)"
      R"({"id":"key_2","name":"ci","created_at":"2025-02-01T10:00:00.123Z","expires_at":"","last_used_at":"2025-02-02T00:00:00Z"},)"
      R"({"id":"key_3","name":"old","created_at":"yesterday\u001b[2J","expires_at":null,"last_used_at":null},)"
      R"({"id":"key_4","name":"bare","created_at":"2025-02-03T00:00:00Z"}])";
  reply("GET", "/api/api-keys", R"({"api_keys":)" + keys + R"(,"next":null})");

  auto human = vorn({"api-keys", "list"});
  ASSERT_EQ(human.status, 0) << human.err;
  // Plain output trims the id and shows timestamps in UTC to the minute, so the +01:00 expiry
  // 2025-03-01 00:00 becomes 2025-02-28 23:00. Empty or null expiries and last_used_at are left
  // out, and a non-timestamp created_at is printed as sent with its escape byte written as \x1b.
  EXPECT_EQ(human.out, lines_text({
                           "key_1  laptop  created 2025-01-31 09:05 UTC  expires 2025-02-28 23:00 UTC",
                           "key_2  ci  created 2025-02-01 10:00 UTC",
                           "key_3  old  created yesterday\\x1b[2J",
                           "key_4  bare  created 2025-02-03 00:00 UTC",
                       }));

  auto json = vorn({"api-keys", "list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // JSON keeps the array exactly as received, padded id and the extra scope member included, but
  // not the reply's next member.
  EXPECT_EQ(*json::parse(json.out), *json::parse(R"({"success":true,"api_keys":)" + keys + "}"));
}

// One bad record fails the whole list, and the error path names the array index and the member.
TEST_F(ApiKeysTest, AMalformedKeyFailsTheWholeList) {
  store_session();
  struct Case {
    std::string keys, message;
  } cases[] = {
      {R"([{"id":"k","name":"n","created_at":"t"},{"id":"k2","name":"n","created_at":"t","expires_at":1}])",
       "response.api_keys[1].expires_at"},
      {R"([{"id":"k","name":"n","created_at":"t","last_used_at":false}])", "response.api_keys[0].last_used_at"},
      {R"([{"id":" ","name":"","created_at":"t"}])", "response.api_keys[0].id: expected non-empty string"},
      {R"([{"id":"k","created_at":"t"}])", "response.api_keys[0].name: expected non-empty string"},
      {R"([{"id":"k","name":"n","created_at":5}])", "response.api_keys[0].created_at: expected non-empty string"},
      {R"(["k"])", "response.api_keys[0]: expected object"},
      {R"({})", "response.api_keys: expected array"},
  };
  for (const auto& c : cases) {
    reply("GET", "/api/api-keys", R"({"api_keys":)" + c.keys + "}");
    auto o = vorn({"api-keys", "list"});
    EXPECT_EQ(o.status, 1) << c.keys;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + std::string(kInvalid) + c.message + "\n");
  }
}

// Create trims the requested name before sending it, and trims the returned name and secret before
// printing them; JSON output keeps the reply's values untrimmed.
TEST_F(ApiKeysTest, CreateShowsTheNewSecretOnce) {
  store_session();
  const std::string secret(kSecret);
  reply(
      "POST", "/api/api-keys",
      R"({"api_key":" )" + secret +
          R"( ","key":{"id":"key_9","name":" ci ","created_at":"2025-02-01T00:00:00Z","expires_at":"2026-01-01T00:00:00Z","extra":true}})");

  auto human = vorn({"api-keys", "create", "  ci  "});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "API key ci created; copy it now: " + secret + "\n");
  // The request body holds only the trimmed name.
  EXPECT_EQ(fake.requests().back().body, R"({"name":"ci"})");

  // Values as the service sent them; nothing else of the record.
  auto json = vorn({"api-keys", "create", "ci", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // JSON puts the key record's fields beside the secret, which appears under key, in member-name
  // order, and drops members it does not know such as extra.
  EXPECT_EQ(json.out, R"({"created_at":"2025-02-01T00:00:00Z","expires_at":"2026-01-01T00:00:00Z","id":"key_9",)"
                      R"("key":" )" +
                          secret +
                          R"( ","name":" ci ","success":true})"
                          "\n");

  // A null or absent expires_at leaves expires_at out of the JSON entirely.
  for (std::string_view expires : {R"(,"expires_at":null)", ""}) {
    reply("POST", "/api/api-keys",
          R"({"api_key":"vk_x","key":{"id":"k","name":"ci","created_at":"2025-02-01T00:00:00Z")" +
              std::string(expires) + "}}");
    auto no_expiry = vorn({"api-keys", "create", "ci", "--json"});
    ASSERT_EQ(no_expiry.status, 0) << no_expiry.err;
    EXPECT_EQ(no_expiry.out.find("expires_at"), std::string::npos) << no_expiry.out;
  }
}

// Usage errors exit 2 before any request; reply faults exit 1 and name the field path.
TEST_F(ApiKeysTest, CreateRefusesABlankNameAndAReplyWithoutTheSecret) {
  store_session();
  for (const auto& args : std::vector<std::vector<std::string>>{{"api-keys", "create"}, {"api-keys", "create", "  "}}) {
    auto o = vorn(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "Error: API key name is required\n");
  }
  auto two = vorn({"api-keys", "create", "a", "b"});
  EXPECT_EQ(two.status, 2);
  EXPECT_EQ(two.err, "Error: accepts at most 1 arg(s), received 2\n");
  EXPECT_EQ(requests(), 0u);

  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"key":{"id":"k","name":"ci","created_at":"t"}})", "response.api_key: expected non-empty string"},
      {R"({"api_key":"  ","key":{"id":"k","name":"ci","created_at":"t"}})",
       "response.api_key: expected non-empty string"},
      {R"({"api_key":"vk_x","key":{"id":"k","name":"ci"}})", "response.key.created_at: expected non-empty string"},
      {R"({"api_key":"vk_x","key":{"id":"k","name":"ci","created_at":"t","expires_at":[]}})",
       "response.key.expires_at"},
      {R"({"api_key":"vk_x"})", "response.key: expected object"},
  };
  for (const auto& c : cases) {
    reply("POST", "/api/api-keys", c.body);
    auto o = vorn({"api-keys", "create", "ci"});
    EXPECT_EQ(o.status, 1) << c.body;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + std::string(kInvalid) + c.message + "\n");
    // The error names the field but never echoes the secret from the bad reply.
    EXPECT_EQ(o.err.find("vk_x"), std::string::npos);
  }
}

// Ids are trimmed and percent-encoded so slashes, question marks and hashes stay inside one path
// segment, and three dots pass as an ordinary name; the output shows the trimmed id unencoded.
TEST_F(ApiKeysTest, RevokeSendsTheTrimmedIdAsOneSegment) {
  store_session();
  // Any DELETE under the collection answers 204 with no body.
  fake.route("DELETE", "/api/api-keys/*", fake::Reply{.status = 204});
  struct Case {
    std::string id, target, shown;
  } cases[] = {
      {" key_1 ", "/api/api-keys/key_1", "key_1"},
      {"a/b", "/api/api-keys/a%2Fb", "a/b"},
      {"x?y#z", "/api/api-keys/x%3Fy%23z", "x?y#z"},
      {"...", "/api/api-keys/...", "..."},
  };
  for (const auto& c : cases) {
    auto human = vorn({"api-keys", "revoke", c.id});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(fake.requests().back().method, "DELETE");
    EXPECT_EQ(fake.requests().back().target, c.target);
    EXPECT_EQ(human.out, "\u2713 Revoked API key " + c.shown + "\n");
  }
  auto json = vorn({"api-keys", "revoke", " key_1 ", "--json"});
  EXPECT_EQ(json.out, R"({"id":"key_1","revoked":true,"success":true})"
                      "\n");

  // Refusals are measured against the total so far, since the loop above already sent requests.
  const auto before = requests();
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"api-keys", "revoke"}, "Error: API key id is required\n"},
      {{"api-keys", "revoke", " "}, "Error: API key id is required\n"},
      {{"api-keys", "revoke", ".."}, "Error: invalid API key id \"..\": \".\" and \"..\" are not names\n"},
      {{"api-keys", "revoke", " . "}, "Error: invalid API key id \".\": \".\" and \"..\" are not names\n"},
      {{"api-keys", "revoke", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
  };
  // Blank ids, dot and dot-dot ids, and extra args exit 2. Dots are checked after trimming, so " .
  // " reports ".".
  for (const auto& r : refusals) {
    auto o = vorn(r.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, r.err);
  }
  EXPECT_EQ(requests(), before);
}

}  // namespace
}  // namespace vorn::command
