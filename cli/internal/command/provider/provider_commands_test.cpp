/*
 * Tests the provider command groups end to end through AccountTest. reply queues a canned response
 * for a method and path, and vorn runs the command line and returns its status, out and err.
 * credential() builds a valid record whose health can be swapped, and listing() wraps records in
 * the list envelope. Most tests break one field and assert the exact invalid-response path.
 * Covered here are the status lines, JSON output, --verify, the order of validation across list
 * elements, failing integrations, logout and the command tree.
 */
#include "internal/command/provider/provider_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/command/account/account_test_fixture.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

using testing::AccountTest;

// The prefix that every invalid-response error text is expected to start with.
constexpr std::string_view kInvalid = "server returned invalid response: ";

// A credential record as the service sends it; tests change one member.
std::string credential(std::string_view provider, std::string_view health = R"({"state":"healthy"})") {
  // id 7, an empty host, one integration "chat" and created/updated times. health defaults to the
  // healthy state.
  return R"({"id":7,"provider":")" + std::string(provider) +
         R"(","host":"","credential_type":"oauth","created_at":"2025-01-01T00:00:00Z",)"
         R"("updated_at":"2025-01-02T00:00:00Z","integrations":["chat"],"health":)" +
         std::string(health) + "}";
}

std::string listing(const std::vector<std::string>& records) {
  std::string body = R"({"provider_credentials":[)";
  // A comma goes only between elements, so an empty vector gives an empty array.
  for (std::size_t i = 0; i < records.size(); ++i) body += (i > 0 ? "," : "") + records[i];
  return body + "]}";
}

class ProviderStatusTest : public AccountTest {};

// reauth_required with a failing integration still gives the login line. degraded with an empty
// list ends without " for ".
TEST_F(ProviderStatusTest, TheLineOfEveryState) {
  struct Case {
    std::string state;
    std::vector<std::string> failing;
    std::string line;
  } cases[] = {
      {"healthy", {}, "codex credentials are healthy"},
      {"checking", {}, "codex credentials are waiting for verification"},
      {"not_connected", {}, "codex credentials are not connected"},
      {"reauth_required", {"chat"}, "codex credentials require login; run vorn codex login"},
      {"degraded", {}, "codex credential verification failed"},
      {"degraded", {"alpha", "beta"}, "codex credential verification failed for alpha, beta"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_status("codex", c.state, c.failing), c.line) << c.state;
}

// The list holds only claude, so codex has no match. The JSON holds no credential key; only the
// writer's success member is added.
TEST_F(ProviderStatusTest, AProviderWithoutACredentialIsNotConnected) {
  reply("GET", "/api/provider-credentials", listing({credential("claude")}));
  auto human = vorn({"codex", "status"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "codex credentials are not connected\n");
  auto json = vorn({"codex", "status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, R"({"provider":"codex","state":"not_connected","success":true})"
                      "\n");
}

// zeta is healthy and left out. beta and alpha appear sorted, whatever their order in the reply.
TEST_F(ProviderStatusTest, DegradedNamesTheFailingIntegrationsSorted) {
  reply("GET", "/api/provider-credentials",
        listing({credential("codex"),
                 credential("claude", R"({"state":"degraded","integrations":{"zeta":{"state":"healthy"},)"
                                      R"("beta":{"state":"degraded"},"alpha":{"state":"reauth_required"}}})")}));
  auto human = vorn({"claude", "status"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "claude credential verification failed for alpha, beta\n");
}

// The expected JSON has keys sorted at every level, keeps the null last_error_code as null, and
// passes the record through otherwise unchanged.
TEST_F(ProviderStatusTest, JsonCarriesTheCredentialWithEveryKeySorted) {
  reply("GET", "/api/provider-credentials",
        listing({credential("grok", R"({"state":"healthy","last_error_code":null,"expires_at":"2026-01-01"})")}));
  auto json = vorn({"grok", "status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            R"({"credential":{"created_at":"2025-01-01T00:00:00Z","credential_type":"oauth",)"
            R"("health":{"expires_at":"2026-01-01","last_error_code":null,"state":"healthy"},"host":"","id":7,)"
            R"("integrations":["chat"],"provider":"grok","updated_at":"2025-01-02T00:00:00Z"},)"
            R"("provider":"grok","state":"healthy","success":true})"
            "\n");
}

// Each --verify run uses the latest reply: 404 means not connected, reauth_required prints the
// login hint, 502 exits 1 with the service's detail as the message, and an unknown state fails
// under the single-credential path.
TEST_F(ProviderStatusTest, VerifyAsksTheServiceAndA404IsNotConnected) {
  reply("POST", "/api/provider-credentials/grok/verify", R"({"detail":"no credential"})", 404);
  auto gone = vorn({"grok", "status", "--verify"});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "grok credentials are not connected\n");
  EXPECT_EQ(fake.requests().back().method, "POST");
  EXPECT_EQ(fake.requests().back().body, "");

  reply("POST", "/api/provider-credentials/grok/verify", credential("grok", R"({"state":"reauth_required"})"));
  auto stale = vorn({"grok", "status", "--verify"});
  ASSERT_EQ(stale.status, 0) << stale.err;
  EXPECT_EQ(stale.out, "grok credentials require login; run vorn grok login\n");

  reply("POST", "/api/provider-credentials/grok/verify", R"({"detail":"provider unreachable"})", 502);
  auto failed = vorn({"grok", "status", "--verify"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: provider unreachable\n");

  reply("POST", "/api/provider-credentials/grok/verify", credential("grok", R"({"state":"fine"})"));
  auto bad = vorn({"grok", "status", "--verify"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: " + std::string(kInvalid) + "response.provider_credential.health.state\n");
}

// Elements are examined in order up to the requested provider's: a bad one
// before it fails the command, one after it is never looked at.
TEST_F(ProviderStatusTest, EveryElementUpToTheMatchIsValidated) {
  // gemini is not in kProviders, so this element fails on its provider field.
  const std::string unknown = credential("gemini");
  reply("GET", "/api/provider-credentials", listing({credential("codex"), unknown, credential("pi")}));
  auto before = vorn({"pi", "status"});
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.err, "Error: " + std::string(kInvalid) + "response.provider_credentials[1].provider\n");
  EXPECT_EQ(before.out, "");

  // pi matches first, so neither the unknown record nor the string after it is ever normalized.
  reply("GET", "/api/provider-credentials", listing({credential("pi"), unknown, R"("not a record")"}));
  auto after = vorn({"pi", "status"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "pi credentials are healthy\n");
}

// Each case is a one-element listing. The label is the expected path suffix after element 0, plus
// the detail when the check adds one. The cases show that null and missing host both fail, that a
// missing updated_at is reported before a missing health, and that nested integration health is
// checked recursively.
TEST_F(ProviderStatusTest, AMalformedRecordFailsWithTheFieldPath) {
  const std::string base = R"("provider":"codex","host":"","credential_type":"oauth","created_at":"c",)"
                           R"("updated_at":"u","health":{"state":"healthy"})";
  struct Case {
    std::string body;
    std::string label;  // after "response.provider_credentials[0]"
  } cases[] = {
      {R"("not a record")", ": expected object"},
      {R"({"id":"7",)" + base + "}", ".id: expected number"},
      {R"({"id":7,"provider":" ","host":"","credential_type":"oauth","created_at":"c","updated_at":"u"})",
       ".provider: expected non-empty string"},
      {R"({"id":7,"provider":"Codex","host":"","credential_type":"oauth","created_at":"c","updated_at":"u"})",
       ".provider"},
      // host is never shown, and still checked.
      {R"({"id":7,"provider":"codex","host":null,"credential_type":"oauth","created_at":"c","updated_at":"u"})",
       ".host"},
      {R"({"id":7,"provider":"codex","credential_type":"oauth","created_at":"c","updated_at":"u"})", ".host"},
      {R"({"id":7,"provider":"codex","host":"","credential_type":"","created_at":"c","updated_at":"u"})",
       ".credential_type: expected non-empty string"},
      {R"({"id":7,"provider":"codex","host":"","credential_type":"o","created_at":"c"})",
       ".updated_at: expected non-empty string"},
      {R"({"id":7,)" + base + R"(,"integrations":null})", ".integrations: expected array"},
      {R"({"id":7,)" + base + R"(,"integrations":["chat",""]})", ".integrations[1]: expected non-empty string"},
      {R"({"id":7,"provider":"codex","host":"","credential_type":"o","created_at":"c","updated_at":"u"})",
       ".health: expected object"},
      {R"({"id":7,"provider":"codex","host":"","credential_type":"o","created_at":"c","updated_at":"u",)"
       R"("health":{"state":"broken"}})",
       ".health.state"},
      {R"({"id":7,"provider":"codex","host":"","credential_type":"o","created_at":"c","updated_at":"u",)"
       R"("health":{"state":"healthy","last_verified_at":5}})",
       ".health.last_verified_at"},
      {R"({"id":7,"provider":"codex","host":"","credential_type":"o","created_at":"c","updated_at":"u",)"
       R"("health":{"state":"healthy","integrations":null}})",
       ".health.integrations: expected object"},
      {R"({"id":7,"provider":"codex","host":"","credential_type":"o","created_at":"c","updated_at":"u",)"
       R"("health":{"state":"degraded","integrations":{"chat":{"state":"healthy","integrations":{"x":{}}}}}})",
       ".health.integrations.chat.integrations.x.state: expected non-empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    reply("GET", "/api/provider-credentials", listing({c.body}));
    auto got = vorn({"codex", "status"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "Error: " + std::string(kInvalid) + "response.provider_credentials[0]" + c.label + "\n");
    EXPECT_EQ(got.out, "");
  }

  // With the wrong key the list resolves to null, which fails as "expected array".
  reply("GET", "/api/provider-credentials", R"({"credentials":[]})");
  auto no_list = vorn({"codex", "status"});
  EXPECT_EQ(no_list.err, "Error: " + std::string(kInvalid) + "response.provider_credentials: expected array\n");
}

TEST_F(ProviderStatusTest, FailingIntegrationsNeedAStateForEach) {
  auto none = failing_provider_integrations(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Parsed straight from JSON, so the health here was never normalized;
  // failing_provider_integrations does its own checks.
  auto record = json::parse(credential("codex", R"({"state":"degraded","integrations":{"chat":{}}})")).value();
  auto missing = failing_provider_integrations(record);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), std::string(kInvalid) +
                                        "response.provider_credential.health.integrations.chat.state: expected "
                                        "non-empty string");
}

TEST_F(ProviderStatusTest, LogoutDeletesTheCredentialAndTakesA404ForDone) {
  // 200 and 404 give the same human and JSON output; only a different failure status is an error.
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    reply("DELETE", "/api/provider-credentials/pi", "{}", status);
    auto human = vorn({"pi", "logout"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, "\u2713 Disconnected pi\n");
    EXPECT_EQ(fake.requests().back().method, "DELETE");
    auto json = vorn({"pi", "logout", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, R"({"disconnected":true,"provider":"pi","success":true})"
                        "\n");
  }
  // On 503 the service's detail becomes the error and nothing is written to out.
  reply("DELETE", "/api/provider-credentials/pi", R"({"detail":"storage unavailable"})", 503);
  auto failed = vorn({"pi", "logout"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: storage unavailable\n");
  EXPECT_EQ(failed.out, "");
}

// The groups are checked in kProviders order, each with login, status and logout and their help
// texts. Argument rules are checked too: extra arguments exit with status 2.
TEST_F(ProviderStatusTest, TheGroupsAndTheirSubcommands) {
  Dependencies deps;
  auto commands = provider_commands(deps);
  std::vector<std::string> names;
  for (const auto& cmd : commands) {
    names.push_back(cmd->name());
    EXPECT_EQ(cmd->short_help, "Manage " + cmd->name() + " credentials");
    std::vector<std::string> children;
    for (const cli::Command* child : cmd->children()) children.push_back(child->name() + ": " + child->short_help);
    EXPECT_EQ(children, (std::vector<std::string>{"login: Connect credentials", "status: Show credential status",
                                                  "logout: Disconnect credentials"}));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"codex", "claude", "grok", "pi"}));

  // Only pi's login takes an argument, and one at most.
  for (const auto& args : std::vector<std::vector<std::string>>{{"codex", "login", "x"}, {"pi", "login", "a", "b"},
                                                                 {"grok", "status", "x"}}) {
    auto got = vorn(args);
    EXPECT_EQ(got.status, 2) << args[0];
  }
  // The bad command lines are rejected before any request reaches the service.
  EXPECT_EQ(requests(), 0u);
}

}  // namespace
}  // namespace vorn::command
