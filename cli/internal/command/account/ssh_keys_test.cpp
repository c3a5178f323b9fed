/*
 * Tests ssh-keys list and revoke through the AccountTest fixture, which runs the CLI against a
 * fake service. List cases cover the human line format, the empty and JSON outputs, and the field
 * each malformed entry names. Revoke cases cover the request path, the reported number and id
 * checks that must fail before any client exists.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/command/account/account_test_fixture.hpp"

namespace vorn::command {
namespace {

using testing::AccountTest;
using testing::Outcome;

// Every malformed-response error begins with this prefix; the cases supply only the field path and
// reason.
constexpr std::string_view kInvalid = "server returned invalid response: ";

class SshKeysTest : public AccountTest {
 protected:
  // Wraps keys as the ssh_keys member of the canned reply, then runs list with any extra flags.
  Outcome list(const std::string& keys, std::vector<std::string> flags = {}) {
    reply("GET", "/api/ssh-keys", R"({"ssh_keys":)" + keys + "}");
    std::vector<std::string> args{"ssh-keys", "list"};
    args.insert(args.end(), flags.begin(), flags.end());
    return vorn(args);
  }
};

TEST_F(SshKeysTest, EachKeyOnOneLine) {
  // The algorithm's padding is trimmed in the human line, and created_at prints as "2025-01-31
  // 09:05 UTC".
  const std::string base =
      R"("algorithm":" ssh-ed25519 ","fingerprint":"SHA256:abc","created_at":"2025-01-31T09:05:59Z")";
  struct Case {
    std::string members, line;
  } cases[] = {
      {R"("id":7,"current":true,"last_used_at":"2025-02-01T12:30:00+02:00")",
       "7  ssh-ed25519  SHA256:abc  current  created 2025-01-31 09:05 UTC  last used 2025-02-01 10:30 UTC"},
      {R"("id":7)", "7  ssh-ed25519  SHA256:abc  created 2025-01-31 09:05 UTC  never used"},
      {R"("id":7,"last_used_at":"","current":false)",
       "7  ssh-ed25519  SHA256:abc  created 2025-01-31 09:05 UTC  never used"},
      {R"("id":7,"last_used_at":null,"current":null)",
       "7  ssh-ed25519  SHA256:abc  created 2025-01-31 09:05 UTC  never used"},
      {R"("id":7,"last_used_at":"recently")",
       "7  ssh-ed25519  SHA256:abc  created 2025-01-31 09:05 UTC  last used recently"},
      {R"("id":0)", "0  ssh-ed25519  SHA256:abc  created 2025-01-31 09:05 UTC  never used"},
      {R"("id":-3)", "-3  ssh-ed25519  SHA256:abc  created 2025-01-31 09:05 UTC  never used"},
      {R"("id":9007199254740993)",
       "9007199254740993  ssh-ed25519  SHA256:abc  created 2025-01-31 09:05 UTC  never used"},
  };
  for (const auto& c : cases) {
    auto o = list("[{" + c.members + "," + base + "}]");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.line + "\n") << c.members;
  }
}

TEST_F(SshKeysTest, NoKeysAndTheArrayAsReceived) {
  auto empty = list("[]");
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "No SSH keys.\n");

  const std::string keys =
      R"([{"id":1,"algorithm":" rsa ","fingerprint":"f","created_at":"2025-01-01T00:00:00Z","label":"work"}])";
  // JSON mode returns the array exactly as received, unknown label and untrimmed algorithm
  // included, plus success.
  auto json = list(keys, {"--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(*json::parse(json.out), *json::parse(R"({"ssh_keys":)" + keys + R"(,"success":true})"));
}

// Each case breaks one field. A 1.5 or string id fails, and a blank algorithm counts as empty.
// When algorithm and fingerprint are both bad, only the algorithm is named.
TEST_F(SshKeysTest, AMalformedKeyFailsTheListWithItsField) {
  const std::string good = R"({"id":1,"algorithm":"a","fingerprint":"f","created_at":"c"})";
  struct Case {
    std::string keys, message;
  } cases[] = {
      {R"([{"id":1,"algorithm":"a","fingerprint":"f","created_at":"c","current":"true"}])",
       "response.ssh_keys[0].current"},
      {"[" + good + R"(,{"id":1.5,"algorithm":"a","fingerprint":"f","created_at":"c"}])", "response.ssh_keys[1].id"},
      {R"([{"id":"1","algorithm":"a","fingerprint":"f","created_at":"c"}])",
       "response.ssh_keys[0].id: expected number"},
      {R"([{"id":1,"algorithm":" ","fingerprint":"","created_at":"c"}])",
       "response.ssh_keys[0].algorithm: expected non-empty string"},
      {R"([{"id":1,"algorithm":"a","created_at":"c"}])", "response.ssh_keys[0].fingerprint: expected non-empty string"},
      {R"([{"id":1,"algorithm":"a","fingerprint":"f"}])", "response.ssh_keys[0].created_at: expected non-empty string"},
      {R"([{"id":1,"algorithm":"a","fingerprint":"f","created_at":"c","last_used_at":5}])",
       "response.ssh_keys[0].last_used_at"},
      {R"([7])", "response.ssh_keys[0]: expected object"},
      {R"(null)", "response.ssh_keys: expected array"},
  };
  for (const auto& c : cases) {
    auto o = list(c.keys);
    EXPECT_EQ(o.status, 1) << c.keys;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + std::string(kInvalid) + c.message + "\n");
  }
}

// The id goes out as typed ("007", "+4") while the output reports the parsed number.
TEST_F(SshKeysTest, RevokeSendsTheIdAsTypedAndReportsTheNumber) {
  fake.route("DELETE", "/api/ssh-keys/*", fake::Reply::json(200, "{}"));
  struct Case {
    std::string typed, target;
    int id;
  } cases[] = {
      {"7", "/api/ssh-keys/7", 7},
      {"007", "/api/ssh-keys/007", 7},
      {"+4", "/api/ssh-keys/+4", 4},
  };
  for (const auto& c : cases) {
    auto human = vorn({"ssh-keys", "revoke", c.typed});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(fake.requests().back().method, "DELETE");
    EXPECT_EQ(fake.requests().back().target, c.target);
    EXPECT_EQ(human.out, "\u2713 Revoked SSH key " + std::to_string(c.id) + "\n");
    auto json = vorn({"ssh-keys", "revoke", c.typed, "--json"});
    EXPECT_EQ(json.out, R"({"id":)" + std::to_string(c.id) +
                            R"(,"revoked":true,"success":true})"
                            "\n");
  }

  // The exact route for key 8 takes precedence over the wildcard, and the reply's detail becomes
  // the error message.
  fake.route("DELETE", "/api/ssh-keys/8", fake::Reply::json(404, R"({"detail":"ssh key not found"})"));
  auto missing = vorn({"ssh-keys", "revoke", "8"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: ssh key not found\n");
}

// The "--" keeps "-1" and "-0" from being read as flags. Exit 2 with the id message, rather than a
// base URL error, shows the check ran first. A missing argument fails on arity, and the fake sees
// no request at all.
TEST_F(SshKeysTest, RevokeChecksTheIdBeforeBuildingAClient) {
  // A base URL the client refuses: a check that ran after the runner would
  // report that instead.
  for (std::string typed : {"abc", "0", "-1", "-0", "1.5", " 7", "7 ", "", "0x7", "99999999999999999999"}) {
    auto o = vorn({"ssh-keys", "revoke", "--base-url", "nowhere", "--", typed});
    EXPECT_EQ(o.status, 2) << typed;
    EXPECT_EQ(o.err, "Error: SSH key id must be a positive whole number\n") << typed;
  }
  auto none = vorn({"ssh-keys", "revoke"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "Error: accepts 1 arg(s), received 0\n");
  EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace vorn::command
