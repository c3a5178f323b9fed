/*
 * Tests the strict decoders of operator REST replies and the calls that send operator requests.
 * Each record test takes one fixture that decodes as it is, changes a single member through
 * with(), and checks whether decoding succeeds. Every rejection must carry the same
 * invalid-response error. The title and turn-ID tests check local helpers. The request tests run
 * against the fixture's fake server and read back the recorded requests to check target, body and
 * headers, and how each reply is checked against the turn ID that was sent.
 */
#include "internal/operatorapi/operator_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/api/api_test_fixture.hpp"
#include "internal/operatorapi/operator_json.hpp"

namespace vorn::operatorapi {
namespace {

using api::testfix::ApiTest;
using api::testfix::expect_api_error;

// Every rejected reply in this file is expected to fail with this message, whatever member broke
// the rule.
constexpr std::string_view kInvalid = "server returned invalid response: operator response";

// "opatt_" plus 24 letters, 30 characters; the row that uses 23 letters is rejected, so the length
// counts.
const std::string kAttachmentID = "opatt_" + std::string(24, 'a');

// A turn that decode_turn accepts unchanged. Members such as usage, error, completed_at,
// conversation_id and computer_id are absent here, so rows that set them test adding an optional
// member, while the "title" row shows an unknown member being refused.
constexpr std::string_view kTurn = R"({"id":"opt_sent","source":"api","message":"hi","state":"running","attempt":1,
  "cancellation_requested":false,"attachments":[],"presented":false,"provider":"openai","model":"m1",
  "created_at":"2025-01-01T00:00:00Z"})";

// status and default_computer_id are absent here, so the rows that set them test adding those
// optional members.
constexpr std::string_view kConversation =
    R"({"id":"conv_1","title":"Hello","pi_version":"0.1","created_at":"c","updated_at":"u"})";

// The fixture with one member set to the JSON text given, or removed when none.
json::Value with(std::string_view base, std::string_view member, std::optional<std::string> raw) {
  // The fixtures and each row's raw text are valid JSON, so value() is taken without a check.
  json::Value v = json::parse(base).value();
  if (raw) {
    // The rows rely on this adding the member when it is absent, as for "title" on a turn or
    // "turn" on a conversation.
    v.set(member, json::parse(*raw).value());
  } else {
    v.erase(member);
  }
  return v;
}

// The size goes in as raw text so a row can write 1048576.0 or a quoted "1", and extra is spliced
// in after size_bytes to add a member.
std::string attachment(std::string_view id, std::string_view size, std::string_view extra = "") {
  return "[{\"id\":\"" + std::string(id) +
         "\",\"filename\":\"a.txt\",\"media_type\":\"text/plain\",\"size_bytes\":" + std::string(size) +
         std::string(extra) + "}]";
}

struct Row {
  std::string name;
  std::string member;
  std::optional<std::string> raw;  // none: the member is left out
  // Whether decoding is expected to succeed.
  bool accepted;
};

// The rows pin down the turn's rules: exactly the known members, attachment sizes from 1 to
// 1048576 bytes with an integral 1048576.0 allowed, attempt a non-negative whole number rejected
// at 2^53, and null allowed only where a row says so (message reads as empty and error is
// accepted, while completed_at, usage and attempt are refused).
TEST(OperatorRecords, Turn) {
  // Setting id to its own value leaves the fixture unchanged, which checks that it decodes as it
  // stands.
  const Row rows[] = {
      {"as it is", "id", R"("opt_sent")", true},
      {"one member more", "title", R"("x")", false},
      {"without presented", "presented", std::nullopt, false},
      {"attachments empty", "attachments", "[]", true},
      {"attachments null", "attachments", "null", false},
      {"attachment of 1 MiB", "attachments", attachment(kAttachmentID, "1048576"), true},
      {"attachment of 1 MiB written 1048576.0", "attachments", attachment(kAttachmentID, "1048576.0"), true},
      {"attachment of 0 bytes", "attachments", attachment(kAttachmentID, "0"), false},
      {"attachment of 1 MiB and a byte", "attachments", attachment(kAttachmentID, "1048577"), false},
      {"attachment ID of 23 characters", "attachments", attachment("opatt_" + std::string(23, 'a'), "1"), false},
      {"attachment with a member more", "attachments", attachment(kAttachmentID, "1", R"(,"url":"x")"), false},
      {"attachment name in capitals", "attachments",
       R"([{"ID":")" + kAttachmentID + R"(","filename":"a","media_type":"t","size_bytes":1}])", false},
      {"attachment without a file name", "attachments",
       R"([{"id":")" + kAttachmentID + R"(","media_type":"t","size_bytes":1}])", false},
      {"attachment size as a string", "attachments", attachment(kAttachmentID, "\"1\""), false},
      {"attachment null", "attachments", "[null]", false},
      {"message null reads as empty", "message", "null", true},
      {"provider empty", "provider", R"("")", false},
      {"provider blank", "provider", R"(" \t")", false},
      {"attempt 1.0 in a REST reply", "attempt", "1.0", true},
      {"attempt 0", "attempt", "0", true},
      {"attempt as a string", "attempt", R"("1")", false},
      {"attempt negative", "attempt", "-1", false},
      {"attempt 2^53", "attempt", "9007199254740992", false},
      {"attempt null", "attempt", "null", false},
      {"cancellation_requested null", "cancellation_requested", "null", false},
      {"presented as a number", "presented", "0", false},
      {"state unknown", "state", R"("done")", false},
      {"source unknown", "source", R"("cli")", false},
      {"usage an object", "usage", R"({"tokens":5,"nested":{"a":[1]}})", true},
      {"usage empty", "usage", "{}", true},
      {"usage null", "usage", "null", false},
      {"usage an array", "usage", "[]", false},
      {"error null", "error", "null", true},
      {"error empty", "error", R"("")", true},
      {"completed_at null", "completed_at", "null", false},
      {"completed_at set", "completed_at", R"("t")", true},
      {"conversation_id empty", "conversation_id", R"("")", false},
      {"computer_id blank", "computer_id", R"(" ")", false},
      {"id blank", "id", R"("  ")", false},
  };
  // Each row starts again from kTurn, so exactly one member differs from the fixture.
  for (const auto& r : rows) {
    auto turn = decode_turn(with(kTurn, r.member, r.raw));
    EXPECT_EQ(turn.has_value(), r.accepted) << r.name;
    // The error is checked only on rejection; a row wrongly accepted is already reported by the
    // line above. The last argument is 0 here, unlike the 404 that
    // ServiceErrorsPassThroughUnchanged passes through.
    if (!turn) expect_api_error(turn.error(), kInvalid, "invalid_response", 1, 0);
  }

  // 512 lies inside the size range, so the decoded fields can be read back.
  auto turn = decode_turn(with(kTurn, "attachments", attachment(kAttachmentID, "512")));
  ASSERT_TRUE(turn.has_value());
  ASSERT_EQ(turn->attachments.size(), 1u);
  EXPECT_EQ(turn->attachments[0].size_bytes, 512);
  EXPECT_EQ(turn->attachments[0].filename, "a.txt");
  EXPECT_EQ(turn->attempt, 1);
  EXPECT_EQ(turn->provider, "openai");
}

// A conversation may leave status out, but when present it must be "completed" or "running". title
// may be null or empty while pi_version may not be empty, and updated_at is required.
TEST(OperatorRecords, Conversation) {
  const Row rows[] = {
      {"as it is", "id", R"("conv_1")", true},
      {"status left out", "status", std::nullopt, true},
      {"status completed", "status", R"("completed")", true},
      {"status running", "status", R"("running")", true},
      {"status paused", "status", R"("paused")", false},
      {"status null", "status", "null", false},
      {"default computer set", "default_computer_id", R"("box")", true},
      {"default computer null", "default_computer_id", "null", false},
      {"default computer blank", "default_computer_id", R"(" ")", false},
      {"title null", "title", "null", true},
      {"title empty", "title", R"("")", true},
      {"pi_version blank", "pi_version", R"("")", false},
      {"without updated_at", "updated_at", std::nullopt, false},
      {"one member more", "turn", "{}", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(decode_conversation(with(kConversation, r.member, r.raw)).has_value(), r.accepted) << r.name;
  }
  // The title is kept exactly as sent, with its leading and trailing spaces.
  auto c = decode_conversation(with(kConversation, "title", R"("  kept as sent ")"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->title, "  kept as sent ");
}

// The reply embeds kConversation and a kTurn whose id is turn_id, with the cursor as raw text so
// cases can try 1.0, 1.5, -1 or a string.
std::string start_reply(std::string_view cursor, std::string_view turn_id = "opt_sent") {
  return std::string(R"({"conversation":)") + std::string(kConversation) + R"(,"turn":)" +
         json::write(with(kTurn, "id", "\"" + std::string(turn_id) + "\"")) + R"(,"status_stream_cursor":)" +
         std::string(cursor) + "}";
}

// The cursor must be a positive integer, an integral 1.0 included; the turn must carry the
// expected ID; and the reply allows no member beyond its three.
TEST(OperatorRecords, ConversationStart) {
  const std::pair<std::string, bool> cases[] = {
      {start_reply("1"), true},
      {start_reply("1.0"), true},
      {start_reply("0"), false},
      {start_reply("1.5"), false},
      {start_reply("-1"), false},
      {start_reply("\"1\""), false},
      {start_reply("1", "opt_other"), false},
      {R"({"conversation":null,"turn":{},"status_stream_cursor":1})", false},
      {start_reply("1").insert(1, R"("extra":1,)"), false},
  };
  // The expected turn ID is "opt_sent" for every case, so "opt_other" fails on the match alone.
  // The last case inserts an extra member right after the opening brace.
  for (const auto& [text, accepted] : cases) {
    EXPECT_EQ(decode_conversation_start(json::parse(text).value(), "opt_sent").has_value(), accepted) << text;
  }
}

// White space is trimmed first, then at most 48 code points are kept and "…" (U+2026) is appended
// to a longer title. Example: " " plus 47 'a' plus " b " trims to 49 code points, so the cut keeps
// the 47 'a' and the space, and the ellipsis follows that space untrimmed. Blank input gives "".
TEST(OperatorTitle, FortyEightCodePointsAtMost) {
  // 48 copies make 96 bytes, so the limit is counted in code points, not bytes.
  const std::string e = "\xc3\xa9";  // two bytes, one code point
  std::string forty_eight;
  for (int i = 0; i < 48; ++i) forty_eight += e;
  const std::pair<std::string, std::string> cases[] = {
      {forty_eight, forty_eight},
      {forty_eight + "x", forty_eight + "\u2026"},
      {"  \t" + forty_eight + " \n", forty_eight},
      {" " + std::string(47, 'a') + " b ", std::string(47, 'a') + " \u2026"},
      {"  short  ", "short"},
      {"   ", ""},
  };
  for (const auto& [message, title] : cases) EXPECT_EQ(operator_conversation_title(message), title) << message;
}

// 28 is "opt_" plus 24 characters, the same count kAttachmentID uses after its prefix; two calls
// must give different IDs.
TEST(OperatorTurnID, TwentyEightCharactersAndAPublicID) {
  auto a = new_operator_turn_id();
  auto b = new_operator_turn_id();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 28u);
  EXPECT_TRUE(valid_operator_public_id(*a, "opt")) << *a;
  EXPECT_NE(*a, *b);
}

// Each request test gets the fake server from ApiTest, and operator_client builds a client that
// sees VORN_API_KEY set.
class OperatorRequests : public ApiTest {
 protected:
  api::Client operator_client() { return client({{"VORN_API_KEY", "key"}}); }
  // One context passed to every call in a test.
  Context ctx = Context::background();
};

// Start posts its body as JSON and accepts the reply only when the turn ID in it equals the one
// sent. The fake always answers with "opt_sent", so the call with "opt_mine" is refused after its
// request went out, which is why two requests are recorded.
TEST_F(OperatorRequests, StartSendsItsBodyAndChecksTheTurn) {
  fake_.route("POST", "/api/operator/conversations", fake::Reply::json(200, start_reply("3")));
  auto start = start_operator_conversation(ctx, operator_client(), "Title", "Hello", "opt_sent", "box");
  ASSERT_TRUE(start.has_value()) << start.error().text();
  EXPECT_EQ(start->conversation.id, "conv_1");
  EXPECT_EQ(start->turn.id, "opt_sent");
  EXPECT_EQ(start->status_stream_cursor, 3);

  auto other = start_operator_conversation(ctx, operator_client(), "Title", "Hello", "opt_mine", "");
  ASSERT_FALSE(other.has_value());
  expect_api_error(other.error(), kInvalid, "invalid_response", 1, 0);

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Members go in this order, and default_computer_id appears because a computer was given.
  EXPECT_EQ(requests[0].body,
            R"({"turn_id":"opt_sent","title":"Title","message":"Hello","default_computer_id":"box"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // An empty computer leaves default_computer_id out entirely.
  EXPECT_EQ(requests[1].body, R"({"turn_id":"opt_mine","title":"Title","message":"Hello"})");
}

// The conversation ID is percent-escaped into one path segment, so "conv 1/x" becomes
// "conv%201%2Fx", and ".." is refused before any request is sent.
TEST_F(OperatorRequests, MessageGoesToTheEscapedConversation) {
  // The wildcard matches whatever escaped segment the client writes.
  fake_.route("POST", "/api/operator/conversations/*",
              fake::Reply::json(200, json::write(with(kTurn, "id", R"("opt_sent")"))));
  auto turn = send_operator_message(ctx, operator_client(), "conv 1/x", "again", "opt_sent", "box");
  ASSERT_TRUE(turn.has_value()) << turn.error().text();
  EXPECT_EQ(turn->state, "running");

  auto mismatch = send_operator_message(ctx, operator_client(), "conv", "again", "opt_other", "");
  ASSERT_FALSE(mismatch.has_value());
  expect_api_error(mismatch.error(), kInvalid, "invalid_response", 1, 0);

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/operator/conversations/conv%201%2Fx/messages");
  EXPECT_EQ(requests[0].body, R"({"turn_id":"opt_sent","message":"again","computer_id":"box"})");
  // Here the member is computer_id, not default_computer_id as in the start body, and it is left
  // out when empty.
  EXPECT_EQ(requests[1].body, R"({"turn_id":"opt_other","message":"again"})");

  auto dots = send_operator_message(ctx, operator_client(), "..", "m", "opt_sent", "");
  ASSERT_FALSE(dots.has_value());
  expect_api_error(dots.error(), kInvalid, "invalid_response", 1, 0);
  // Still two requests: the ".." call never reached the server.
  EXPECT_EQ(fake_.requests().size(), 2u);
}

// Cancel posts no body and no Content-Type, with an explicit Content-Length of 0. Any state in the
// reply is accepted, "succeeded" here, but its turn ID must still match the cancelled one.
TEST_F(OperatorRequests, CancelSendsNoBodyAndAcceptsAnyState) {
  fake_.route("POST", "/api/operator/turns/opt_sent/cancel",
              fake::Reply::json(200, json::write(with(kTurn, "state", R"("succeeded")"))));
  auto st = cancel_operator_turn(ctx, operator_client(), "opt_sent");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[0].header("Content-Length"), "0");

  // kTurn carries the id "opt_sent", so cancelling "opt_else" gets a reply for another turn.
  fake_.route("POST", "/api/operator/turns/opt_else/cancel", fake::Reply::json(200, std::string(kTurn)));
  auto other = cancel_operator_turn(ctx, operator_client(), "opt_else");
  ASSERT_FALSE(other.has_value());
  expect_api_error(other.error(), kInvalid, "invalid_response", 1, 0);
}

// An error reply from the service keeps its own detail, code and 404 status instead of being
// turned into the invalid-response error.
TEST_F(OperatorRequests, ServiceErrorsPassThroughUnchanged) {
  fake_.route("POST", "/api/operator/conversations/conv/messages",
              fake::Reply::json(404, R"({"detail":"conversation not found","code":"not_found"})"));
  auto turn = send_operator_message(ctx, operator_client(), "conv", "m", "opt_sent", "");
  ASSERT_FALSE(turn.has_value());
  expect_api_error(turn.error(), "conversation not found", "not_found", 1, 404);
}

}  // namespace
}  // namespace vorn::operatorapi
