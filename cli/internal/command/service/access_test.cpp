/*
 * Checks decode_access_logs against a table of replies. It then runs `access logs` against a fake
 * service to check the request target built from each argument combination, the exact human and
 * JSON output, and that a bad reply leaves standard output empty. entry() and logs() assemble
 * reply text from pieces, so each case changes one field while the rest stay valid.
 */
#include "internal/command/service/access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/command/computer/computer_test_fixture.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

// Every decode failure starts with this text and ends with the label of the member at fault.
constexpr std::string_view kInvalid = "server returned invalid response: ";

// One entry with its fields in the order they are read; `actor` and `extra` are
// spliced in front.
std::string entry(std::string_view actor = "", std::string_view status = "200",
                  std::string_view timestamp = "2025-01-31T09:05:00+01:00") {
  std::string text = "{";
  // With an empty actor, the member is left out, and the decoder treats that the same as null.
  if (!actor.empty()) text += std::string(actor) + ",";
  // The decoder does not read request_id; it shows only in JSON output, which passes entries on as
  // sent. The padded visibility checks that human lines are trimmed while the JSON keeps " public
  // ".
  return text + R"("timestamp":")" + std::string(timestamp) + R"(","method":"GET","path":"/a?b","status":)" +
         std::string(status) +
         R"(,"duration_ms":12,"visibility":" public ","warmup_attempted":true,"proxied":false,"request_id":"r1"})";
}

// The padded retention and redacted field check trimming: they must come out as "7d" and "ip".
std::string logs(const std::vector<std::string>& entries, std::string_view head = R"("retention":" 7d ",)"
                                                                                  R"("redacted_fields":[" ip "],)") {
  std::string text = "{" + std::string(head) + R"("entries":[)";
  // A comma goes only between entries, so logs({}) yields an empty array.
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i > 0 ? "," : "") + entries[i];
  return text + "]}";
}

TEST(DecodeAccessLogs, EntriesActorsAndFaults) {
  // Shared prefix of a human line: 09:05+01:00 becomes 08:05 UTC and " public " is trimmed. Each
  // case appends its actor text.
  const std::string line = "2025-01-31 08:05 UTC  GET /a?b  200  12ms  public  wake=true  proxy=false  actor=";
  // The 200.5 case puts a valid entry first, so its error names entries[1]. The actor case uses a
  // blank timestamp, so only reading the actor first explains the error it expects.
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::string> lines;  // empty: `error` is expected
    std::string error;
  } cases[] = {
      {"no entries", logs({}), {"Retention: 7d", "Entries: 0"}, ""},
      {"actors of each kind, a time with an offset shown in UTC",
       logs({entry(), entry(R"("actor":null)"), entry(R"("actor":{"member_id":42,"email":null})"),
             entry(R"("actor":{"member_id":42,"email":""})"),
             entry(R"("actor":{"member_id":42,"email":"ana@example.com"})")}),
       {"Retention: 7d", "Entries: 5", line + "none", line + "none", line + "member:42", line + "member:42",
        line + "ana@example.com#42"},
       ""},
      {"a time that is not RFC 3339 is shown escaped",
       logs({entry("", "200", "yesterday\\u001b[2J")}),
       {"Retention: 7d", "Entries: 1",
        "yesterday\\x1b[2J  GET /a?b  200  12ms  public  wake=true  proxy=false  actor=none"},
       ""},
      {"a status that is not whole", logs({entry(), entry("", "200.5")}), {},
       std::string(kInvalid) + "response.entries[1].status"},
      {"a status that is text", logs({entry("", "\"200\"")}), {},
       std::string(kInvalid) + "response.entries[0].status: expected number"},
      {"an e-mail of another kind", logs({entry(R"("actor":{"member_id":1,"email":7})")}), {},
       std::string(kInvalid) + "response.entries[0].actor.email"},
      {"an actor without a member", logs({entry(R"("actor":{"email":"a@b"})")}), {},
       std::string(kInvalid) + "response.entries[0].actor.member_id: expected number"},
      {"the actor is read before the timestamp", logs({entry(R"("actor":"ana")", "200", " ")}), {},
       std::string(kInvalid) + "response.entries[0].actor: expected object"},
      {"a missing boolean",
       logs({R"({"timestamp":"t","method":"GET","path":"/","status":200,"duration_ms":1,"visibility":"public",)"
             R"("warmup_attempted":false})"}),
       {}, std::string(kInvalid) + "response.entries[0].proxied"},
      {"an entry that is no object", logs({"[]"}), {}, std::string(kInvalid) + "response.entries[0]: expected object"},
      {"a blank redacted field", logs({}, R"("retention":"7d","redacted_fields":["ip"," "],)"), {},
       std::string(kInvalid) + "response.redacted_fields[1]: expected non-empty string"},
      {"no retention", R"({"redacted_fields":[],"entries":[]})", {},
       std::string(kInvalid) + "response.retention: expected non-empty string"},
      {"entries of another kind", R"({"retention":"7d","redacted_fields":[],"entries":{}})", {},
       std::string(kInvalid) + "response.entries: expected array"},
  };
  for (const auto& c : cases) {
    // Each reply must be valid JSON text; a broken literal fails here and not in the decoder.
    auto reply = json::parse(c.reply);
    ASSERT_TRUE(reply.has_value()) << c.name;
    auto decoded = decode_access_logs(*reply);
    // An empty list of expected lines marks a case that must fail.
    if (c.lines.empty()) {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().text();
      EXPECT_EQ(decoded->lines, c.lines) << c.name;
    }
  }
}

// The fixture's fake service, the vorn runner and the reply helper drive the tests below.
class AccessTest : public testing::ComputerCommandTest {};

TEST_F(AccessTest, OnePageInEitherForm) {
  // One wildcard route answers every computer path with one entry whose actor has member 7 and no
  // email, so each human run ends in actor=member:7.
  fake.route("GET", "/api/computers/*", fake::Reply::json(200, logs({entry(R"("actor":{"member_id":7})")})));
  // The first case shows the computer name trimmed and escaped and tail defaulting to 100. The
  // others show since escaped, with the space, ':' and '+' encoded.
  struct Case {
    std::vector<std::string> args;
    std::string target;
  } cases[] = {
      {{"access", "logs", " a b "}, "/api/computers/a%20b/access-logs?tail=100"},
      {{"access", "logs", "box", "--tail", "200", "--since", "a b:+"},
       "/api/computers/box/access-logs?tail=200&since=a+b%3A%2B"},
      {{"access", "logs", "box", "--tail", "1", "--since", "2025-01-01T00:00:00Z"},
       "/api/computers/box/access-logs?tail=1&since=2025-01-01T00%3A00%3A00Z"},
  };
  for (const auto& c : cases) {
    // Every case must print the same human output whatever the query; only the last request sent
    // differs.
    auto human = vorn(c.args);
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out,
              "Retention: 7d\nEntries: 1\n"
              "2025-01-31 08:05 UTC  GET /a?b  200  12ms  public  wake=true  proxy=false  actor=member:7\n");
    EXPECT_EQ(human.err, "");
    auto sent = fake.requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, c.target);
    // A GET carries no body.
    EXPECT_EQ(sent.body, "");
  }

  // Declared order, trimmed texts, and every entry exactly as sent.
  auto json = vorn({"access", "logs", "box", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The envelope keeps the order it was built in, while the entry's keys appear sorted by name and
  // its padded visibility comes out as sent.
  EXPECT_EQ(json.out,
            R"({"success":true,"retention":"7d","redacted_fields":["ip"],"entries":[{"actor":{"member_id":7},)"
            R"("duration_ms":12,"method":"GET","path":"/a?b","proxied":false,"request_id":"r1","status":200,)"
            R"("timestamp":"2025-01-31T09:05:00+01:00","visibility":" public ","warmup_attempted":true}]})"
            "\n");

  // An empty entries array still yields all four envelope members.
  reply("GET", "/api/computers/empty/access-logs", R"({"retention":"1d","redacted_fields":[],"entries":[]})");
  EXPECT_EQ(vorn({"access", "logs", "empty", "--json"}).out,
            R"({"success":true,"retention":"1d","redacted_fields":[],"entries":[]})"
            "\n");
}

TEST_F(AccessTest, NothingIsPrintedForABadReply) {
  // The first entry is valid, yet none of it is printed, because decoding fails on entries[1]
  // before any output.
  reply("GET", "/api/computers/box/access-logs", logs({entry(), entry("", "200.5")}));
  auto o = vorn({"access", "logs", "box"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: " + std::string(kInvalid) + "response.entries[1].status\n");

  // No route matches "ghost". In JSON mode, the 404 failure goes to stderr as a JSON record and
  // the exit status is 1.
  auto missing = vorn({"access", "logs", "ghost", "--json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, R"({"success":false,"code":"api_error","error":"not found","status_code":404})"
                         "\n");
}

}  // namespace
}  // namespace vorn::command
