/*
 * Tests the network commands at two levels. checked_policy_body and denial_lines are called
 * directly, and every network subcommand runs end to end through the ComputerCommandTest fixture,
 * which serves registered replies per method and path and records each request. The end-to-end
 * cases pin the exact method, target and body of each request, along with the human and --json
 * output. The failure cases pin which field an invalid reply is blamed on and the exit status.
 * Error expectations compare whole messages, so any change to a label or wording shows up here.
 */
#include "internal/command/computer/network_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/command/computer/computer_test_fixture.hpp"
#include "internal/output/output.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

// This is the prefix of every invalid-reply message. Each expectation appends the label of the
// field at fault.
constexpr std::string_view kInvalid = "server returned invalid response: ";

// value() is called without a check, so every report text in these tables must be valid JSON.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// The cases cover each mode, the exact-match rule on the mode word, and the host rule in both
// directions.
TEST(CheckedPolicyBody, ModesAndHosts) {
  struct Case {
    std::string mode;
    std::vector<std::string> hosts;
    std::string body_or_error;
  } cases[] = {
      {"open", {}, R"({"allowed_hosts":[],"mode":"open"})"},
      {"none", {}, R"({"allowed_hosts":[],"mode":"none"})"},
      {"allowlist", {" a.example ", "a.example"}, R"({"allowed_hosts":[" a.example ","a.example"],"mode":"allowlist"})"},
      {"OPEN", {}, "network mode must be open, allowlist, or none"},
      {" open", {}, "network mode must be open, allowlist, or none"},
      {"allowlist", {}, "allowlist requires at least one host"},
      {"none", {"a.example"}, "none does not accept hosts"},
      {"open", {"a.example"}, "open does not accept hosts"},
  };
  // Whether the call succeeded decides if the case's string is read as the serialised body or as
  // the error text.
  for (const auto& c : cases) {
    auto body = checked_policy_body(c.mode, c.hosts);
    if (body) {
      // Comparing the serialised body also fixes the key order and shows that hosts keep their
      // blanks and duplicates.
      EXPECT_EQ(json::write(*body), c.body_or_error) << c.mode;
    } else {
      EXPECT_EQ(body.error().text(), c.body_or_error) << c.mode;
      // Every argument fault must carry the invalid_arguments code and exit code 2, not just the
      // right message.
      const auto* detail = body.error().find<output::Error>();
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->code, "invalid_arguments");
      EXPECT_EQ(detail->exit_code, 2);
    }
  }
}

TEST(DenialLines, ReportsAndTheirFaults) {
  // The source has blanks on both sides and is expected back as "proxy", so the text read from the
  // report is trimmed.
  const std::string head = R"({"source":" proxy ","reset_at":"2025-02-01T00:00:00Z","capacity":64,"denials":)";
  struct Case {
    std::string report;
    std::vector<std::string> lines;  // empty: `error` is expected
    std::string error;
  } cases[] = {
      {head + "[]}", {"Source: proxy  resets 2025-02-01T00:00:00Z", "No blocked outbound requests."}, ""},
      {head + R"([{"count":1,"type":"https","host":"a.example","last_denied_at":"t1"},)"
              R"({"count":2,"type":"dns","host":"b.example","last_denied_at":"t2","extra":true}]})",
       {"Source: proxy  resets 2025-02-01T00:00:00Z", "https  a.example  1 denial  last t1",
        "dns  b.example  2 denials  last t2"},
       ""},
      // The list is checked before everything else, then the fields in order.
      {R"({"denials":{}})", {}, std::string(kInvalid) + "response.denials: expected array"},
      {R"({"denials":[],"reset_at":"t"})", {}, std::string(kInvalid) + "response.source: expected non-empty string"},
      {R"({"denials":[],"source":"s","reset_at":"t","capacity":"64"})", {},
       std::string(kInvalid) + "response.capacity: expected number"},
      {R"({"denials":[],"source":"s","reset_at":"t"})", {}, std::string(kInvalid) + "response.capacity: expected number"},
      {head + R"([{"count":1,"type":"https","host":"a","last_denied_at":"t"},5]})", {},
       std::string(kInvalid) + "response.denials[1]: expected object"},
      {head + R"([{"count":1.5,"type":"https","host":"a","last_denied_at":"t"}]})", {},
       std::string(kInvalid) + "response.denials[0].count"},
      {head + R"([{"count":1,"type":"https","host":" ","last_denied_at":"t"}]})", {},
       std::string(kInvalid) + "response.denials[0].host: expected non-empty string"},
  };
  // An empty lines vector marks an error case, since every valid report in the table produces at
  // least one line.
  for (const auto& c : cases) {
    auto lines = denial_lines(parsed(c.report));
    if (c.lines.empty()) {
      ASSERT_FALSE(lines.has_value()) << c.report;
      EXPECT_EQ(lines.error().text(), c.error);
    } else {
      ASSERT_TRUE(lines.has_value()) << lines.error().text();
      EXPECT_EQ(*lines, c.lines);
    }
  }
}

// This alias lets these tests share ComputerCommandTest's fake server and its vorn runner.
class NetworkTest : public testing::ComputerCommandTest {};

// Blanks in the slug and a host, plus an uptime beyond a double's exact range, show the split
// between the modes. Human lines trim them, while JSON passes every value through untouched.
constexpr std::string_view kView =
    R"({"id":"cmp_1","slug":" box ","status":"running","visibility":"public","public_url":"https://box.example",)"
    R"("published_port":8080,"network_policy":{"mode":"allowlist","allowed_hosts":["a.example"," b.example "]},)"
    R"("uptime":12345678901234567})";

// Each network subcommand runs against the replies registered below, once without --json and once
// with it.
TEST_F(NetworkTest, EveryRequestAndWhatItPrints) {
  reply("GET", "/api/network/default", R"({"mode":"open"})");
  // This reply differs from every body sent and carries an extra key, so the cases prove that
  // output comes from the reply, with x kept in the JSON.
  reply("PUT", "/api/network/default", R"({"mode":"allowlist","allowed_hosts":["a.example","b.example"],"x":1})");
  // show is given " a b " and must request a%20b, so its name is trimmed and then percent-encoded.
  reply("GET", "/api/computers/a%20b/network", std::string(kView));
  reply("PUT", "/api/computers/*", std::string(kView));
  reply("GET", "/api/computers/box/network/denials",
        R"({"source":"proxy","reset_at":"t0","capacity":64,"note":"kept","denials":[)"
        R"({"count":3,"type":"https","host":"x.example","last_denied_at":"t1"}]})");
  struct Case {
    std::vector<std::string> args;
    std::string method, target, body;
    std::string human, json;
  } cases[] = {
      {{"network", "default", "show"}, "GET", "/api/network/default", "", "Network: open\n",
       R"({"network_policy":{"allowed_hosts":[],"mode":"open"},"success":true})"},
      {{"network", "default", "open"}, "PUT", "/api/network/default", R"({"allowed_hosts":[],"mode":"open"})",
       "Network: allowlist\nAllowed hosts: a.example, b.example\n",
       R"({"network_policy":{"allowed_hosts":["a.example","b.example"],"mode":"allowlist","x":1},"success":true})"},
      {{"network", "default", "none"}, "PUT", "/api/network/default", R"({"allowed_hosts":[],"mode":"none"})",
       "Network: allowlist\nAllowed hosts: a.example, b.example\n",
       R"({"network_policy":{"allowed_hosts":["a.example","b.example"],"mode":"allowlist","x":1},"success":true})"},
      {{"network", "default", "allowlist", "a.example", "b.example"}, "PUT", "/api/network/default",
       R"({"allowed_hosts":["a.example","b.example"],"mode":"allowlist"})",
       "Network: allowlist\nAllowed hosts: a.example, b.example\n",
       R"({"network_policy":{"allowed_hosts":["a.example","b.example"],"mode":"allowlist","x":1},"success":true})"},
      {{"network", "show", " a b "}, "GET", "/api/computers/a%20b/network", "",
       "box  running  public\nNetwork: allowlist\nAllowed hosts: a.example, b.example\nURL: https://box.example\n"
       "Published port: 8080\n",
       R"({"network":{"id":"cmp_1","network_policy":{"allowed_hosts":["a.example"," b.example "],"mode":"allowlist"},)"
       R"("public_url":"https://box.example","published_port":8080,"slug":" box ","status":"running",)"
       R"("uptime":12345678901234567,"visibility":"public"},"success":true})"},
      // The computer of set goes out as typed, blanks and all.
      {{"network", "set", " box ", "allowlist", "a.example"}, "PUT", "/api/computers/%20box%20/network",
       R"({"allowed_hosts":["a.example"],"mode":"allowlist"})",
       "box  running  public\nNetwork: allowlist\nAllowed hosts: a.example, b.example\nURL: https://box.example\n"
       "Published port: 8080\n",
       R"({"network":{"id":"cmp_1","network_policy":{"allowed_hosts":["a.example"," b.example "],"mode":"allowlist"},)"
       R"("public_url":"https://box.example","published_port":8080,"slug":" box ","status":"running",)"
       R"("uptime":12345678901234567,"visibility":"public"},"success":true})"},
      {{"network", "denials", "box"}, "GET", "/api/computers/box/network/denials", "",
       "Source: proxy  resets t0\nhttps  x.example  3 denials  last t1\n",
       R"({"report":{"capacity":64,"denials":[{"count":3,"host":"x.example","last_denied_at":"t1","type":"https"}],)"
       R"("note":"kept","reset_at":"t0","source":"proxy"},"success":true})"},
  };
  // Each case runs twice. The request must be identical both times, and only the output may
  // differ.
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      auto args = c.args;
      if (json) args.push_back("--json");
      // Counting requests before and after the run proves that each run sends exactly one request.
      auto before = requests();
      auto o = vorn(args);
      ASSERT_EQ(o.status, 0) << ::testing::PrintToString(args) << o.err;
      EXPECT_EQ(o.out, (json ? c.json + "\n" : c.human)) << ::testing::PrintToString(args);
      EXPECT_EQ(o.err, "");
      ASSERT_EQ(requests(), before + 1);
      auto sent = fake.requests().back();
      EXPECT_EQ(sent.method, c.method);
      EXPECT_EQ(sent.target, c.target);
      EXPECT_EQ(sent.body, c.body);
    }
  }
}

// Covers views without a URL or a port, and a port range that show enforces but set does not.
TEST_F(NetworkTest, ViewsWithoutUrlOrPortAndTheRangeOfEach) {
  const std::string base = R"({"id":"cmp_1","slug":"box","status":"cold","visibility":"private",)"
                           R"("network_policy":{"mode":"none"})";
  // An empty URL and a null port both count as absent and add no lines.
  reply("GET", "/api/computers/bare/network", base + R"(,"public_url":"","published_port":null})");
  // Both 0 and the 70000 below are refused by show.
  reply("GET", "/api/computers/zero/network", base + R"(,"published_port":0})");
  reply("GET", "/api/computers/wide/network", base + R"(,"published_port":70000})");
  // The range belongs to the network view of show; set's reply only needs a whole number.
  reply("PUT", "/api/computers/wide/network", base + R"(,"published_port":70000})");
  // 80.5 fails even for set, because network_lines reads the port as a whole number.
  reply("PUT", "/api/computers/half/network", base + R"(,"published_port":80.5})");
  // A non-string URL is blamed on public_url.
  reply("PUT", "/api/computers/url/network", base + R"(,"public_url":7})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"network", "show", "bare"}, 0, "box  cold  private\nNetwork: none\n", ""},
      {{"network", "show", "zero"}, 1, "", "Error: " + std::string(kInvalid) + "response.network.published_port\n"},
      {{"network", "show", "wide"}, 1, "", "Error: " + std::string(kInvalid) + "response.network.published_port\n"},
      {{"network", "set", "wide", "none"}, 0, "box  cold  private\nNetwork: none\nPublished port: 70000\n", ""},
      {{"network", "set", "half", "none"}, 1, "", "Error: " + std::string(kInvalid) + "response.network.published_port\n"},
      {{"network", "set", "url", "none"}, 1, "", "Error: " + std::string(kInvalid) + "response.network.public_url\n"},
      {{"network", "show", "ghost"}, 1, "", "Error: not found\n"},
  };
  for (const auto& c : cases) {
    auto o = vorn(c.args);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
  }
}

// Each reply breaks one policy rule, and the error must name the offending field under
// response.network_policy.
TEST_F(NetworkTest, PoliciesThatBreakTheirRules) {
  struct Case {
    std::string reply;
    std::string label;
  } cases[] = {
      {R"({"mode":"allowlist","allowed_hosts":[]})", "response.network_policy.allowed_hosts"},
      {R"({"mode":"allowlist"})", "response.network_policy.allowed_hosts"},
      {R"({"mode":"none","allowed_hosts":["a.example"]})", "response.network_policy.allowed_hosts"},
      {R"({"mode":"open","allowed_hosts":["a", " "]})",
       "response.network_policy.allowed_hosts[1]: expected non-empty string"},
      {R"({"mode":"wide"})", "response.network_policy.mode"},
      {R"({"allowed_hosts":[]})", "response.network_policy.mode: expected non-empty string"},
  };
  for (const auto& c : cases) {
    // Each case registers its own reply on the default route before running.
    reply("GET", "/api/network/default", c.reply);
    auto o = vorn({"network", "default", "show", "--json"});
    EXPECT_EQ(o.status, 1) << c.reply;
    EXPECT_EQ(o.out, "");
    // With --json the error goes to stderr as an object with success false and code
    // invalid_response, and stdout stays empty.
    EXPECT_EQ(o.err, R"({"success":false,"code":"invalid_response","error":")" + std::string(kInvalid) + c.label +
                         "\"}\n");
  }
}

}  // namespace
}  // namespace vorn::command
