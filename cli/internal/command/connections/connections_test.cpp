/*
 * Tests the rows, the state words and colours, the two table layouts, the connections command and
 * the one-line summary under the computer list. Helpers write credential and installation JSON as
 * text, which either goes to connection_rows as parsed values or is served by the fake server.
 * ConnectionsTest serves both endpoints for the command. ListSummaryTest also answers the
 * computers request with an empty list, so the list command reaches its summary line.
 */
#include "internal/command/connections/connections.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/command/account/account_test_fixture.hpp"
#include "platform/style/style.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;
using testing::AccountTest;
using testing::Outcome;

// Every invalid-response error text starts with this prefix, followed by the field path and, for
// some checks, what was expected.
constexpr std::string_view kInvalid = "server returned invalid response: ";

// A provider credential as the service sends it; `health` and `extra` are spliced in.
std::string credential(std::string_view provider, std::string_view health, std::string_view extra = "") {
  // The id, empty host, type and timestamps are fixed. `health` is spliced in raw, so cases can
  // pass "null" or any object. `extra` adds fields after a comma.
  std::string text = R"({"id":1,"provider":")" + std::string(provider) +
                     R"(","host":"","credential_type":"oauth","created_at":"2025-01-01T00:00:00Z",)"
                     R"("updated_at":"2025-01-02T00:00:00Z","health":)" +
                     std::string(health);
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

// For example, state("healthy") gives {"state":"healthy"}, the health object a credential carries.
std::string state(std::string_view s) { return R"({"state":")" + std::string(s) + "\"}"; }

// Ids only need to be present; the tests pass distinct ones when a list holds several
// installations.
std::string installation(std::string_view login, int id = 1) {
  return R"({"id":)" + std::to_string(id) + R"(,"github_account_login":")" + std::string(login) + "\"}";
}

// The items are joined as raw text, so malformed entries reach the code under test unchanged.
std::string list_of(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? "," : "") + items[i];
  return text + "]";
}

// A parse failure marks the test as failed but returns an empty list, so the case still runs.
std::vector<json::Value> values(const std::vector<std::string>& items) {
  auto parsed = json::parse(list_of(items));
  EXPECT_TRUE(parsed.has_value());
  return parsed ? parsed->items() : std::vector<json::Value>{};
}

// RowText holds the four fields as plain strings, so whole row lists can be compared with
// EXPECT_EQ. PrintTo makes a mismatch print each row readably.
struct RowText {
  std::string name, account, state, command;
};

std::vector<RowText> texts(const std::vector<ConnectionRow>& rows) {
  std::vector<RowText> out;
  for (const auto& r : rows) out.push_back({r.name, r.account, r.state, r.command});
  return out;
}

bool operator==(const RowText& a, const RowText& b) {
  return a.name == b.name && a.account == b.account && a.state == b.state && a.command == b.command;
}

void PrintTo(const RowText& r, std::ostream* os) {
  *os << "{" << r.name << ", " << r.account << ", " << r.state << ", " << r.command << "}";
}

// With nothing at all connected there are still five rows. Only GitHub's command differs in form,
// since its login has no provider credential.
const std::vector<RowText> kNothingConnected = {
    {"claude", "", "not_connected", "vorn claude login"},
    {"codex", "", "not_connected", "vorn codex login"},
    {"pi", "", "not_connected", "vorn pi login"},
    {"github", "", "not_connected", "vorn integrate github"},
    {"grok", "", "not_connected", "vorn grok login"},
};

TEST(ConnectionRows, AFixedListWithTheNextCommandOfEach) {
  // Empty spans for both lists.
  auto none = connection_rows({}, {});
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_EQ(texts(*none), kNothingConnected);

  // Every provider state, GitHub logins in byte order, and a later entry for a
  // provider replacing an earlier one.
  auto mixed = connection_rows(values({credential("grok", state("healthy")), credential("claude", state("healthy")),
                                       credential("codex", state("degraded")), credential("pi", state("checking")),
                                       credential("grok", state("reauth_required"))}),
                               values({installation("zeta"), installation("alpha", 2), installation("Beta", 3)}));
  ASSERT_TRUE(mixed.has_value()) << mixed.error().text();
  // Grok's later reauth_required replaces its earlier healthy. "checking" passes through
  // unchanged, and "Beta" sorts before "alpha" by byte value.
  EXPECT_EQ(texts(*mixed), (std::vector<RowText>{
                               {"claude", "", "healthy", "vorn claude logout"},
                               {"codex", "", "degraded", "vorn codex login"},
                               {"pi", "", "checking", "vorn pi login"},
                               {"github", "Beta", "connected", "vorn github disconnect Beta"},
                               {"github", "alpha", "connected", "vorn github disconnect alpha"},
                               {"github", "zeta", "connected", "vorn github disconnect zeta"},
                               {"grok", "", "reauth_required", "vorn grok login"},
                           }));
}

// Each case is checked against the whole error text after kInvalid, so a message with only a path
// means the error ends there. The last two cases pair a good credential with a bad installation.
TEST(ConnectionRows, AnyMalformedEntryFailsTheWholeList) {
  const std::string good = credential("claude", state("healthy"));
  struct Case {
    std::vector<std::string> credentials, installations;
    std::string message;
  } cases[] = {
      {{credential("openai", state("healthy"))}, {}, "response.provider_credentials[0].provider"},
      {{good, credential("Claude", state("healthy"))}, {}, "response.provider_credentials[1].provider"},
      {{credential(" ", state("healthy"))}, {}, "response.provider_credentials[0].provider: expected non-empty string"},
      {{"7"}, {}, "response.provider_credentials[0]: expected object"},
      {{R"({"id":"1","provider":"claude"})"}, {}, "response.provider_credentials[0].id: expected number"},
      {{R"({"id":1,"provider":"claude","host":null,"credential_type":"oauth","created_at":"c","updated_at":"u",)"
        R"("health":{"state":"healthy"}})"},
       {},
       "response.provider_credentials[0].host"},
      {{R"({"id":1,"provider":"claude","host":"h","credential_type":"oauth","created_at":"c","updated_at":" ",)"
        R"("health":{"state":"healthy"}})"},
       {},
       "response.provider_credentials[0].updated_at: expected non-empty string"},
      {{credential("pi", state("healthy"), R"("integrations":null)")},
       {},
       "response.provider_credentials[0].integrations: expected array"},
      {{credential("pi", state("healthy"), R"("integrations":["a",""])")},
       {},
       "response.provider_credentials[0].integrations[1]: expected non-empty string"},
      {{credential("codex", "null")}, {}, "response.provider_credentials[0].health: expected object"},
      {{credential("codex", state("broken"))}, {}, "response.provider_credentials[0].health.state"},
      {{credential("codex", R"({"state":"healthy","expires_at":5})")},
       {},
       "response.provider_credentials[0].health.expires_at"},
      {{credential("codex", R"({"state":"healthy","integrations":[]})")},
       {},
       "response.provider_credentials[0].health.integrations: expected object"},
      {{credential("codex", R"({"state":"healthy","integrations":{"a":{"state":"healthy"},"b":{"state":"odd"}}})")},
       {},
       "response.provider_credentials[0].health.integrations.b.state"},
      {{good}, {R"("alpha")"}, "response.installations[0]: expected object"},
      {{good},
       {installation("alpha"), R"({"id":2,"github_account_login":" "})"},
       "response.installations[1].github_account_login: expected non-empty string"},
  };
  // Every case must fail, however many good entries come before the bad one.
  for (const auto& c : cases) {
    auto rows = connection_rows(values(c.credentials), values(c.installations));
    ASSERT_FALSE(rows.has_value()) << c.message;
    EXPECT_EQ(rows.error().text(), std::string(kInvalid) + c.message);
  }
}

// The colours are the ones the palette gives: green for connected, yellow for reconnect, grey for
// all other words.
TEST(ConnectionState, ShownStatesAndTheirColours) {
  struct Case {
    std::string_view state, shown, colour;
  } cases[] = {
      {"healthy", "connected", "#22C55E"},       {"connected", "connected", "#22C55E"},
      {"degraded", "reconnect", "#FFD84D"},      {"reauth_required", "reconnect", "#FFD84D"},
      {"not_connected", "not connected", "#667085"}, {"checking", "checking", "#667085"},
      {"paused_by_owner", "paused by owner", "#667085"},
  };
  // The base padding must survive both with and without colour.
  const style::Style base{.padding_right = 3};
  for (const auto& c : cases) {
    EXPECT_EQ(connection_state(c.state), c.shown);
    style::Style coloured = connection_state_style(c.shown, true, base);
    EXPECT_EQ(coloured.foreground, c.colour) << c.state;
    EXPECT_EQ(coloured.padding_right, 3);
    style::Style plain = connection_state_style(c.shown, false, base);
    // With colour off the style keeps no attribute, yet its padding stays, so both modes keep the
    // same layout.
    EXPECT_FALSE(plain.has_attributes()) << c.state;
    EXPECT_EQ(plain.padding_right, 3);
  }
}

// These rows match the mixed result of the first rows test without the Beta installation, so the
// widest service cell is "GitHub @alpha".
std::vector<ConnectionRow> mixed_rows() {
  return {
      {"claude", "", "healthy", "vorn claude logout"},
      {"codex", "", "degraded", "vorn codex login"},
      {"pi", "", "checking", "vorn pi login"},
      {"github", "alpha", "connected", "vorn github disconnect alpha"},
      {"github", "zeta", "connected", "vorn github disconnect zeta"},
      {"grok", "", "reauth_required", "vorn grok login"},
  };
}

// Trailing blanks are part of the table: every cell, the last one too, is padded by three.
const std::string kMixedTable =
    "SERVICE         STATE       RUN                            \n"
    "Claude Code     connected   vorn claude logout             \n"
    "Codex           reconnect   vorn codex login               \n"
    "Pi              checking    vorn pi login                  \n"
    "GitHub @alpha   connected   vorn github disconnect alpha   \n"
    "GitHub @zeta    connected   vorn github disconnect zeta    \n"
    "Grok            reconnect   vorn grok login                ";

// The narrow form has no header and no padding, with the command indented by two on the line after
// each service.
const std::string kMixedNarrow =
    "Claude Code  connected\n  vorn claude logout\n"
    "Codex  reconnect\n  vorn codex login\n"
    "Pi  checking\n  vorn pi login\n"
    "GitHub @alpha  connected\n  vorn github disconnect alpha\n"
    "GitHub @zeta  connected\n  vorn github disconnect zeta\n"
    "Grok  reconnect\n  vorn grok login";

TEST(ConnectionTable, TheTableWhileItFitsThenTwoLinesPerRow) {
  // The column widths plus padding, 13+3, 9+3 and 28+3, add up to 59.
  const int table_width = 59;
  struct Case {
    int width;
    const std::string* want;
  } cases[] = {
      {0, &kMixedTable},          {-5, &kMixedTable},          {table_width, &kMixedTable},
      {table_width + 40, &kMixedTable}, {table_width - 1, &kMixedNarrow}, {1, &kMixedNarrow},
  };
  // Widths of 0 and below mean unknown and keep the table; 58 and 1 switch to the narrow form.
  for (const auto& c : cases) EXPECT_EQ(connection_table(mixed_rows(), false, c.width), *c.want) << c.width;
}

TEST(ConnectionTable, ColourChangesNoWidthAndMarksEachState) {
  // The width 40 case covers the narrow form, since 40 is below 59.
  for (int width : {0, 40}) {
    std::string coloured = connection_table(mixed_rows(), true, width);
    std::string plain = connection_table(mixed_rows(), false, width);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // Stripping the escape codes must give the plain text exactly, so colour never changes a width
    // or a character.
    EXPECT_EQ(style::strip(coloured), plain) << width;
    EXPECT_NE(coloured.find(style::foreground("#FFD84D") + "reconnect"), std::string::npos);
    EXPECT_NE(coloured.find(style::foreground("#667085") + "checking"), std::string::npos);
    EXPECT_NE(coloured.find(style::foreground("#22C55E") + "connected"), std::string::npos);
    // Commands are blue in both layouts.
    EXPECT_NE(coloured.find(style::foreground("#146EF5") + "vorn grok login"), std::string::npos);
  }
}

TEST(ConnectionTable, ServiceTextIsShownSafely) {
  // A login holding an escape sequence reaches both the service cell and the command cell.
  std::vector<ConnectionRow> rows = {{"github", "evil\x1b[2J", "connected", "vorn github disconnect evil\x1b[2J"}};
  std::string table = connection_table(rows, false, 0);
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  // The escape byte shows as the four characters "\x1b".
  EXPECT_NE(table.find("GitHub @evil\\x1b[2J"), std::string::npos);
  EXPECT_NE(table.find("vorn github disconnect evil\\x1b[2J"), std::string::npos);
}

class ConnectionsTest : public AccountTest {
 protected:
  // Each call replaces the replies for both endpoints, so one test can serve several scenarios in
  // turn.
  void serve(const std::vector<std::string>& credentials, const std::vector<std::string>& installations) {
    reply("GET", "/api/provider-credentials", R"({"provider_credentials":)" + list_of(credentials) + "}");
    reply("GET", "/api/github/installations", R"({"installations":)" + list_of(installations) + "}");
  }
};

// Both output modes run against the same served replies.
TEST_F(ConnectionsTest, NothingConnectedGivesFiveRowsInBothModes) {
  serve({}, {});
  auto human = vorn({"connections"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.err, "");
  // The final line feed comes from the human writer, since the table itself ends without one.
  EXPECT_EQ(human.out,
            "SERVICE       STATE           RUN                     \n"
            "Claude Code   not connected   vorn claude login       \n"
            "Codex         not connected   vorn codex login        \n"
            "Pi            not connected   vorn pi login           \n"
            "GitHub        not connected   vorn integrate github   \n"
            "Grok          not connected   vorn grok login         \n");

  auto json = vorn({"connections", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Keys come out sorted, and no row has `account` when nothing is installed.
  EXPECT_EQ(json.out,
            R"({"connections":[{"command":"vorn claude login","name":"claude","state":"not_connected"},)"
            R"({"command":"vorn codex login","name":"codex","state":"not_connected"},)"
            R"({"command":"vorn pi login","name":"pi","state":"not_connected"},)"
            R"({"command":"vorn integrate github","name":"github","state":"not_connected"},)"
            R"({"command":"vorn grok login","name":"grok","state":"not_connected"}],"success":true})"
            "\n");
  // Two runs make four requests, each run asking for credentials before installations.
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target, "/api/provider-credentials");
  EXPECT_EQ(sent[1].target, "/api/github/installations");
}

// Two installations sorted by login; only those rows carry `account`.
TEST_F(ConnectionsTest, EachInstallationIsARowSortedByLogin) {
  serve({credential("claude", state("healthy"))}, {installation("zeta"), installation("alpha", 2)});
  auto json = vorn({"connections", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            R"({"connections":[{"command":"vorn claude logout","name":"claude","state":"healthy"},)"
            R"({"command":"vorn codex login","name":"codex","state":"not_connected"},)"
            R"({"command":"vorn pi login","name":"pi","state":"not_connected"},)"
            R"({"account":"alpha","command":"vorn github disconnect alpha","name":"github","state":"connected"},)"
            R"({"account":"zeta","command":"vorn github disconnect zeta","name":"github","state":"connected"},)"
            R"({"command":"vorn grok login","name":"grok","state":"not_connected"}],"success":true})"
            "\n");
}

// Each case covers one kind of failure: a server error, a list that is not an array, a null list,
// or an unknown provider. Every case must exit with 1 and an error on stderr, and leave stdout
// empty.
TEST_F(ConnectionsTest, FailuresPrintNoPartialTable) {
  struct Case {
    std::string credentials, installations;
    int credentials_status;
    int status;
    std::string err;
  } cases[] = {
      {R"({"detail":"boom"})", R"({"installations":[]})", 500, 1, "Error: boom\n"},
      {R"({"provider_credentials":[]})", R"({"installations":{}})", 200, 1,
       "Error: " + std::string(kInvalid) + "response.installations: expected array\n"},
      {R"({"provider_credentials":null})", R"({"installations":[]})", 200, 1,
       "Error: " + std::string(kInvalid) + "response.provider_credentials: expected array\n"},
      {R"({"provider_credentials":[)" + credential("copilot", state("healthy")) + "]}", R"({"installations":[]})", 200,
       1, "Error: " + std::string(kInvalid) + "response.provider_credentials[0].provider\n"},
  };
  for (const auto& c : cases) {
    reply("GET", "/api/provider-credentials", c.credentials, c.credentials_status);
    reply("GET", "/api/github/installations", c.installations);
    auto o = vorn({"connections"});
    EXPECT_EQ(o.status, c.status) << c.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  // An unexpected argument is a usage error with status 2.
  EXPECT_EQ(vorn({"connections", "extra"}).status, 2);
}

// The summary line under the human computer list.
class ListSummaryTest : public ConnectionsTest {
 protected:
  // An empty computer list makes the list command print its "No computers yet." form before the
  // summary.
  void SetUp() override {
    ConnectionsTest::SetUp();
    reply("GET", "/api/computers", R"({"computers":[]})");
  }
  // The expected whole output of `vorn list` around a given summary line.
  static std::string listed(std::string_view summary) {
    return "No computers yet.\n\n" + std::string(summary) + "\n\nNext  mkdir <name>\n";
  }
};

// One healthy claude plus two installations gives 3. Degraded, checking and reauth_required
// providers do not count, and neither does GitHub's not-connected placeholder, so the second
// scenario gives 2 and the third gives 0.
TEST_F(ListSummaryTest, CountsHealthyProvidersAndEveryInstallation) {
  serve({credential("claude", state("healthy")), credential("codex", state("degraded")),
         credential("pi", state("checking"))},
        {installation("zeta"), installation("alpha", 2)});
  auto o = vorn({"list"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, listed("connections  3 ready \u00b7 run vorn connections for details"));

  serve({credential("codex", state("reauth_required"))}, {installation("zeta"), installation("alpha", 2)});
  EXPECT_EQ(vorn({"list"}).out, listed("connections  2 ready \u00b7 run vorn connections for details"));

  serve({}, {});
  EXPECT_EQ(vorn({"list"}).out, listed("connections  0 ready \u00b7 run vorn connections for details"));
}

// A failed count must leave the list command's status at 0 and its stderr empty.
TEST_F(ListSummaryTest, AnyFailureOnlyMakesItUnavailable) {
  const std::string unavailable = listed("connections  unavailable \u00b7 run vorn connections");
  reply("GET", "/api/provider-credentials", R"({"detail":"boom"})", 500);
  reply("GET", "/api/github/installations", R"({"installations":[]})");
  auto failed = vorn({"list"});
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_EQ(failed.err, "");
  EXPECT_EQ(failed.out, unavailable);

  // An installation without a login fails the rows, and the summary shows the same unavailable
  // line.
  serve({credential("claude", state("healthy"))}, {R"({"id":1})"});
  auto malformed = vorn({"list"});
  EXPECT_EQ(malformed.status, 0);
  EXPECT_EQ(malformed.out, unavailable);
}

// The credentials request is held open, and a second thread cancels the context once that request
// arrives. The wait is bounded by ten seconds so a missing request cannot hang the test.
TEST_F(ListSummaryTest, ACancelledCountIsUnavailableToo) {
  fake::Reply held;
  held.hold_open = true;
  fake.route("GET", "/api/provider-credentials", held);
  Context ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    if (fake.wait_for("GET", "/api/provider-credentials", 10s)) ctx.cancel();
  });
  io::StringReader in("");
  io::StringWriter out, err;
  app::SystemIO sys{&in, &out, &err, false, false, false, env()};
  (void)app::run(ctx, {"list"}, sys);
  canceller.join();
  EXPECT_EQ(out.str(), listed("connections  unavailable \u00b7 run vorn connections"));
  // The cancelled credentials request ends the fetch, so installations are never requested.
  EXPECT_EQ(fake.count("GET", "/api/github/installations"), 0u);
}

}  // namespace
}  // namespace vorn::command
