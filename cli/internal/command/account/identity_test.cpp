/*
 * Runs the whoami and capabilities commands against replies set up on the fake service, and
 * compares exact stdout, stderr and exit status in human and JSON modes. The whoami cases cover
 * each credential kind and each way the owner email can be rejected. The capabilities cases start
 * from the smallest accepted reply and edit it in place with member_at. One test adds every
 * optional line, one checks that JSON echoes the whole reply, and one breaks a single field per
 * case to check the reported path. Together the cases also pin the order in which faults are
 * found.
 */
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/account/account_test_fixture.hpp"

namespace vorn::command {
namespace {

using testing::AccountTest;
using testing::lines_text;
using testing::Outcome;

// The prefix before every invalid-response message, in both the human and the JSON error forms.
constexpr std::string_view kInvalid = "server returned invalid response: ";

class IdentityTest : public AccountTest {};

TEST_F(IdentityTest, WhoamiNamesTheOwnerAndTheCredentialInUse) {
  // The padded email shows that it is trimmed. The owner id and the extra member show that fields
  // no view uses are dropped.
  reply("GET", "/api/auth/whoami", R"({"owner":{"email":"  ada@example.com ","id":"u_1"},"extra":1})");
  struct Case {
    const char* name;
    Env env;
    std::optional<config::File> stored;
    std::string kind;
  } cases[] = {
      {"environment key", {}, std::nullopt, "environment"},
      {"environment key beside a stored one", {}, config::File{.api_key = "vk_stored"}, "environment"},
      {"stored key", {{"VORN_API_KEY", ""}}, config::File{.api_key = "vk_stored"}, "api_key"},
      {"stored session",
       {{"VORN_API_KEY", " "}},
       config::File{.session = config::Session{testing::fresh_access_token("s"), "rt", "org_1", "sess_1"}},
       "session"},
      {"account SSH", {{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_ssh_abc"}}, std::nullopt, "ssh_session"},
  };
  // Each case runs in both modes against the same reply. Only the stored file and the environment
  // change between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a stored credential writes an empty file, so nothing stored by an earlier
    // case carries over.
    store(c.stored.value_or(config::File{}));
    auto human = vorn({"whoami"}, c.env);
    ASSERT_EQ(human.status, 0) << human.err;
    // The stored cases blank VORN_API_KEY with "" or " ", and their expected kinds show that a
    // blank value does not count as an environment key.
    EXPECT_EQ(human.out, "ada@example.com (" + c.kind + ")\n");
    EXPECT_EQ(human.err, "");
    auto json = vorn({"whoami", "--json"}, c.env);
    ASSERT_EQ(json.status, 0) << json.err;
    // The keys come out in this order, and the human padding and the extra reply members are
    // absent.
    EXPECT_EQ(json.out, R"({"credential_kind":")" + c.kind +
                            R"(","email":"ada@example.com","success":true})"
                            "\n");
  }
  // Only the last request of the loop is checked here.
  EXPECT_EQ(fake.requests().back().target, "/api/auth/whoami");
}

TEST_F(IdentityTest, WhoamiRefusesAReplyWithoutAnOwnerEmail) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"email":"ada@example.com"})", "response.owner: expected object"},
      {R"({"owner":"ada@example.com"})", "response.owner: expected object"},
      {R"({"owner":{}})", "response.owner.email: expected non-empty string"},
      {R"({"owner":{"email":" "}})", "response.owner.email: expected non-empty string"},
      {R"({"owner":{"email":7}})", "response.owner.email: expected non-empty string"},
  };
  // Each body fails the same way in both modes, with nothing written to stdout.
  for (const auto& c : cases) {
    reply("GET", "/api/auth/whoami", c.body);
    auto human = vorn({"whoami"});
    EXPECT_EQ(human.status, 1) << c.body;
    EXPECT_EQ(human.out, "");
    EXPECT_EQ(human.err, "Error: " + std::string(kInvalid) + c.message + "\n");
    auto json = vorn({"whoami", "--json"});
    EXPECT_EQ(json.out, "");
    // In JSON mode the failure is an object on stderr with the invalid_response code and the same
    // message text as the human error.
    EXPECT_EQ(json.err,
              R"({"success":false,"code":"invalid_response","error":")" + std::string(kInvalid) + c.message + "\"}\n");
  }
}

// The smallest reply the command accepts: every optional line left out.
json::Value minimal_capabilities() {
  // The visibility is padded to show trimming. Protocols and the "none" mode list are empty to
  // show how empty lists render.
  return *json::parse(R"({
    "default_visibility": " private ",
    "computer_quota": {},
    "resources": {"allocation": {}},
    "lifecycle": {"idle_ttl": "15m", "cold_persistence": "30d", "external_http_wake": "enabled"},
    "transfers": {"single_file_bytes": 100, "archive_payload_bytes": 200, "archive_entries": 3,
                  "upload_request_bytes": 400, "exec_stream_stdin_bytes": 500},
    "network": {"protocols": [], "connect_ports": [443], "allowed_host_limit": 64,
                "direct_public_protocols_by_mode": {"open": ["tcp", "udp"], "allowlist": ["tcp"], "none": []}}
  })");
}

// The member at the path, created as an object on the way when missing.
json::Value& member_at(json::Value& root, std::initializer_list<std::string_view> path) {
  // Missing keys along the path are created as empty objects, and the last one is returned so the
  // caller can assign over it.
  json::Value* at = &root;
  for (std::string_view key : path) {
    json::Value* next = at->find(key);
    at = next != nullptr ? next : &at->set(key, json::Value::map());
  }
  return *at;
}

class CapabilitiesTest : public AccountTest {
 protected:
  // The body is serialised as the whole reply to GET /api/capabilities, and any flags follow the
  // command name.
  Outcome capabilities(const json::Value& body, std::vector<std::string> flags = {}) {
    reply("GET", "/api/capabilities", json::write(body));
    std::vector<std::string> args{"capabilities"};
    args.insert(args.end(), flags.begin(), flags.end());
    return vorn(args);
  }
};

TEST_F(CapabilitiesTest, WithoutTheOptionalFieldsSevenLines) {
  json::Value body = minimal_capabilities();
  auto o = capabilities(body);
  ASSERT_EQ(o.status, 0) << o.err;
  // There are seven lines because the quota, resources and account-memory lines need optional
  // members. The empty protocol list leaves "Network: ;", and the empty mode list shows "none".
  EXPECT_EQ(o.out, lines_text({
                       "Default visibility: private",
                       "Idle TTL: 15m",
                       "Cold storage: 30d",
                       "HTTP wake: enabled",
                       "Transfers: 100 bytes/file, 200 bytes/archive, 3 entries, 400 bytes/request, 500 bytes exec "
                       "stdin",
                       "Network: ; CONNECT 443; 64 allowed hosts",
                       "Direct public: open=tcp,udp; allowlist=tcp; none=none",
                   }));

  // Null counts as absent for the optional lines.
  member_at(body, {"computer_quota", "limit"}) = nullptr;
  // This writes a null into an allocation that had no members, and the output must stay identical.
  member_at(body, {"resources", "allocation", "vcpu"}) = nullptr;
  member_at(body, {"resources", "allocation", "account_memory_allocation_mib"}) = nullptr;
  auto nulls = capabilities(body);
  ASSERT_EQ(nulls.status, 0) << nulls.err;
  EXPECT_EQ(nulls.out, o.out);
}

TEST_F(CapabilitiesTest, WithEveryFieldTenLinesInTheirOrder) {
  json::Value body = minimal_capabilities();
  member_at(body, {"computer_quota", "limit"}) = 5;
  // Written out of order: the line keeps vCPU, ceiling, bootstrap.
  member_at(body, {"resources", "allocation", "guest_memory_bootstrap_mib"}) = 1024;
  member_at(body, {"resources", "allocation", "vcpu"}) = 2;
  member_at(body, {"resources", "allocation", "guest_memory_ceiling_mib"}) = 4096;
  member_at(body, {"resources", "allocation", "account_memory_allocation_mib"}) = 8192;
  member_at(body, {"network", "protocols"}) = json::Value::array({" http ", "https"});
  member_at(body, {"network", "connect_ports"}) = json::Value::array({443, 8443});
  auto o = capabilities(body);
  ASSERT_EQ(o.status, 0) << o.err;
  // Quota, resources and account memory take their places between visibility and lifecycle. The
  // padded " http " comes out trimmed.
  EXPECT_EQ(o.out, lines_text({
                       "Default visibility: private",
                       "Computer quota: 5",
                       "Computer resources: 2 vCPU, 4096 MiB memory ceiling, 1024 MiB bootstrap",
                       "Account memory: 8192 MiB shared across active computers",
                       "Idle TTL: 15m",
                       "Cold storage: 30d",
                       "HTTP wake: enabled",
                       "Transfers: 100 bytes/file, 200 bytes/archive, 3 entries, 400 bytes/request, 500 bytes exec "
                       "stdin",
                       "Network: http, https; CONNECT 443, 8443; 64 allowed hosts",
                       "Direct public: open=tcp,udp; allowlist=tcp; none=none",
                   }));

  // One resource part alone still makes the line.
  body = minimal_capabilities();
  // The test starts again from the minimal reply, so no other resource part is present.
  member_at(body, {"resources", "allocation", "guest_memory_ceiling_mib"}) = 2048;
  auto one = capabilities(body);
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("\nComputer resources: 2048 MiB memory ceiling\nIdle TTL"), std::string::npos) << one.out;
}

TEST_F(CapabilitiesTest, JsonCarriesTheWholeReply) {
  json::Value body = minimal_capabilities();
  // 12345678901234567 is above 2^53, so a double could not hold it exactly. The check on the
  // digits below shows that the value passes through intact.
  body.set("future_field", json::Value::map({{"n", 12345678901234567}}));
  auto o = capabilities(body, {"--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto written = json::parse(o.out);
  ASSERT_TRUE(written.has_value()) << o.out;
  // The expected output is the reply plus success. default_visibility keeps its padding here,
  // because only the human line is trimmed.
  json::Value expected = body;
  expected.set("success", true);
  EXPECT_EQ(*written, expected);
  EXPECT_NE(o.out.find("12345678901234567"), std::string::npos);
}

TEST_F(CapabilitiesTest, AMalformedFieldFailsWithItsPathAndPrintsNothing) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::string message;
  } cases[] = {
      {"fractional port",
       [](json::Value& b) {
         // A fractional number is reported with the bare path and no "expected" suffix.
         member_at(b, {"network", "connect_ports"}) = json::Value::array({443.5});
       },
       "response.network.connect_ports[0]"},
      {"port as text",
       [](json::Value& b) {
         member_at(b, {"network", "connect_ports"}) = json::Value::array({443, "80"});
       },
       "response.network.connect_ports[1]: expected number"},
      {"objects in order",
       [](json::Value& b) {
         // Both objects are gone, and resources is reported because it is checked first.
         b.erase("resources");
         b.erase("lifecycle");
       },
       "response.resources: expected object"},
      {"quota object", [](json::Value& b) { b.set("computer_quota", nullptr); },
       "response.computer_quota: expected object"},
      {"network object", [](json::Value& b) { b.set("network", json::Value::array()); },
       "response.network: expected object"},
      {"visibility after the objects",
       [](json::Value& b) {
         // A blank visibility loses to a missing transfers object, because the objects are checked
         // before visibility.
         b.set("default_visibility", " ");
         b.erase("transfers");
       },
       "response.transfers: expected object"},
      {"blank visibility", [](json::Value& b) { b.set("default_visibility", " "); },
       "response.default_visibility: expected non-empty string"},
      {"fractional quota",
       [](json::Value& b) {
         // The limit is optional, but a present value must still be an integer.
         member_at(b, {"computer_quota", "limit"}) = 2.5;
       },
       "response.computer_quota.limit"},
      {"no allocation", [](json::Value& b) { member_at(b, {"resources"}).erase("allocation"); },
       "response.resources.allocation: expected object"},
      {"vcpu as text",
       [](json::Value& b) {
         member_at(b, {"resources", "allocation", "vcpu"}) = "2";
       },
       "response.resources.allocation.vcpu: expected number"},
      {"first failure wins",
       [](json::Value& b) {
         // Lifecycle is read before transfers, so only the cold_persistence failure is reported.
         member_at(b, {"lifecycle", "cold_persistence"}) = "";
         member_at(b, {"transfers", "archive_entries"}) = "3";
       },
       "response.lifecycle.cold_persistence: expected non-empty string"},
      {"transfer missing", [](json::Value& b) { member_at(b, {"transfers"}).erase("archive_entries"); },
       "response.transfers.archive_entries: expected number"},
      {"blank protocol",
       [](json::Value& b) {
         // Each protocol must be a non-empty string, and the index of the bad one goes into the
         // path.
         member_at(b, {"network", "protocols"}) = json::Value::array({"http", " "});
       },
       "response.network.protocols[1]: expected non-empty string"},
      {"host limit",
       [](json::Value& b) {
         member_at(b, {"network", "allowed_host_limit"}) = 6.4;
       },
       "response.network.allowed_host_limit"},
      {"modes object",
       [](json::Value& b) {
         member_at(b, {"network", "direct_public_protocols_by_mode"}) = "open";
       },
       "response.network.direct_public_protocols_by_mode: expected object"},
      {"mode list",
       [](json::Value& b) {
         // A missing mode list fails as not an array, even though an empty list is accepted.
         member_at(b, {"network", "direct_public_protocols_by_mode"}).erase("allowlist");
       },
       "response.network.direct_public_protocols_by_mode.allowlist: expected array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value body = minimal_capabilities();
    c.change(body);
    // Every malformed body must fail with exit 1 and empty stdout in both modes.
    for (bool json : {false, true}) {
      auto o = capabilities(body, json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      std::string message = std::string(kInvalid) + c.message;
      EXPECT_EQ(o.err, json ? R"({"success":false,"code":"invalid_response","error":")" + message + "\"}\n"
                            : "Error: " + message + "\n");
    }
  }
}

}  // namespace
}  // namespace vorn::command
