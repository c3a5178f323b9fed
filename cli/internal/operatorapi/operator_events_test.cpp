/*
 * Checks the event decoder against one table of rows, each an event text with the reason it must
 * fail with, or "" when it must be accepted. event_text builds the envelope from eight default
 * members that a row can replace, remove or extend. The payload helpers build each kind's payload
 * with room for one more member or an odd call ID. Further tests read back the decoded record and
 * its JSON form, the typed payloads that later readers use, and the tool-name rule alone.
 */
#include "internal/operatorapi/operator_events.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/api_test_fixture.hpp"

namespace vorn::operatorapi {
namespace {

using Change = std::pair<std::string, std::optional<std::string>>;  // none: the member is left out

// An event's text with its members in the usual order; a change replaces a
// member's raw text, removes it, or appends a new member.
std::string event_text(std::string_view kind, std::string_view payload, const std::vector<Change>& changes = {}) {
  // The defaults form a valid envelope: id 7 is at least 1, attempt 0 and sequence 3 are in range.
  std::vector<std::pair<std::string, std::optional<std::string>>> members = {
      {"id", "7"},
      {"conversation_id", R"("conv_1")"},
      {"turn_id", R"("opt_t")"},
      {"attempt", "0"},
      {"sequence", "3"},
      {"kind", "\"" + std::string(kind) + "\""},
      {"payload", std::string(payload)},
      {"created_at", R"("2025-01-01T00:00:00Z")"},
  };
  // Changes apply in order. A known name is replaced or removed, and an unknown one is appended
  // after created_at, which is how a ninth member or a repeated name is made.
  for (const auto& [name, raw] : changes) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    if (it == members.end()) {
      members.emplace_back(name, raw);
    } else {
      it->second = raw;
    }
  }
  std::string out = "{";
  for (const auto& [name, raw] : members) {
    // A removed member is skipped entirely rather than written as null.
    if (!raw) continue;
    // A comma goes before every member but the first; out holds only "{" until then.
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + *raw;
  }
  return out + "}";
}

// No escaping is done; callers pass text that needs none.
std::string json_string(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The delta form of a text payload; extra lands after text, for a chunk_index or a second text.
std::string text_payload(std::string_view text, std::string_view extra = "") {
  return R"({"response_index":0,"content_index":1,"text":)" + std::string(text) + std::string(extra) + "}";
}

std::string progress(std::string_view name, std::string_view status, std::string_view extra = "",
                     std::string_view call_id = "\"call-1\"") {
  return R"({"call_id":)" + std::string(call_id) + R"(,"name":")" + std::string(name) + R"(","status":")" +
         std::string(status) + "\"" + std::string(extra) + "}";
}

// call_id "c" and the built-in name bash are fixed, so rows vary only status and display.
std::string tool_end(std::string_view display, std::string_view status = "succeeded") {
  return R"({"call_id":"c","name":"bash","status":")" + std::string(status) + R"(","display":)" + std::string(display) +
         "}";
}

// One attachment that a user payload from any non-system source accepts.
const std::string kAttachments =
    R"([{"id":"opatt_)" + std::string(24, 'x') + R"(","filename":"f","media_type":"t","size_bytes":1}])";
// "opcall_" plus 24 characters, the operation ID a system message carries.
const std::string kOperation = "opcall_" + std::string(24, 'y');

struct Row {
  std::string name;
  std::string text;
  std::string reason;  // "" when the event is accepted
};

TEST(OperatorEvents, EachRuleWithItsReason) {
  // 256 bytes of '~', the longest call ID and the top of the allowed range; adding a space makes
  // 257.
  const std::string ascii256(256, '~');
  std::string escaped_a;
  for (int i = 0; i < 24576; ++i) escaped_a += "\\u0041";
  // The rows go envelope, text, terminal, user, tool progress, then tool results. "attempt 0" sets
  // the default to itself, and "kind null" starts from the kind "x" and replaces it with a null.
  const Row rows[] = {
      // The envelope.
      {"assistant event", event_text("assistant", text_payload(R"("hi")")), ""},
      {"a ninth member", event_text("assistant", text_payload(R"("hi")"), {{"extra", "1"}}), "invalid event"},
      {"without created_at", event_text("assistant", text_payload(R"("hi")"), {{"created_at", std::nullopt}}),
       "invalid event"},
      {"id 0", event_text("assistant", text_payload(R"("hi")"), {{"id", "0"}}), "invalid event"},
      {"attempt 0", event_text("assistant", text_payload(R"("hi")"), {{"attempt", "0"}}), ""},
      {"attempt with a fraction", event_text("assistant", text_payload(R"("hi")"), {{"attempt", "1.0"}}),
       "invalid event"},
      {"attempt with an exponent", event_text("assistant", text_payload(R"("hi")"), {{"attempt", "1e0"}}),
       "invalid event"},
      {"attempt as a string", event_text("assistant", text_payload(R"("hi")"), {{"attempt", R"("1")"}}),
       "invalid event"},
      {"sequence negative", event_text("assistant", text_payload(R"("hi")"), {{"sequence", "-1"}}), "invalid event"},
      {"conversation blank", event_text("assistant", text_payload(R"("hi")"), {{"conversation_id", R"(" ")"}}),
       "invalid event"},
      {"turn null", event_text("assistant", text_payload(R"("hi")"), {{"turn_id", "null"}}), "invalid event"},
      {"a name repeated", event_text("assistant", text_payload(R"("hi")"), {{"\\u0069d", "7"}}), "invalid event"},
      {"text after the object", event_text("assistant", text_payload(R"("hi")")) + " {}", "invalid event"},
      {"kind of another case", event_text("Assistant", text_payload(R"("hi")")), "unknown event kind"},
      {"kind unknown", event_text("status", "{}"), "unknown event kind"},
      {"kind null", event_text("x", "{}", {{"kind", "null"}}), "unknown event kind"},
      // Text.
      {"assistant text empty", event_text("assistant", text_payload(R"("")")), "invalid text event"},
      {"assistant text one blank", event_text("reasoning", text_payload(R"(" ")")), ""},
      {"assistant text null", event_text("assistant", text_payload("null")), "invalid text event"},
      {"assistant with chunk_index", event_text("assistant", text_payload(R"("a")", R"(,"chunk_index":0)")),
       "invalid text event"},
      {"snapshot without chunk_index", event_text("assistant_snapshot", text_payload(R"("a")")),
       "invalid snapshot event"},
      {"snapshot with chunk_index", event_text("reasoning_snapshot", text_payload(R"("a")", R"(,"chunk_index":2)")),
       ""},
      {"response_index at 2^31 - 1",
       event_text("assistant", R"({"response_index":2147483647,"content_index":0,"text":"a"})"), ""},
      {"response_index at 2^31",
       event_text("assistant", R"({"response_index":2147483648,"content_index":0,"text":"a"})"), "invalid text event"},
      {"text payload repeats a name", event_text("assistant", text_payload(R"("a")", R"(,"text":"b")")),
       "invalid text event"},
      {"text payload an array", event_text("assistant", "[]"), "invalid text event"},
      // Terminal.
      {"terminal failed", event_text("terminal", R"({"state":"failed","error":"boom","retrying":false})"), ""},
      {"terminal retrying a failure", event_text("terminal", R"({"state":"failed","error":"","retrying":true})"),
       "invalid terminal event"},
      {"terminal retrying an interruption",
       event_text("terminal", R"({"state":"interrupted","error":"","retrying":true})"), ""},
      {"terminal retrying null", event_text("terminal", R"({"state":"succeeded","error":"","retrying":null})"),
       "invalid terminal event"},
      {"terminal error null", event_text("terminal", R"({"state":"succeeded","error":null,"retrying":false})"), ""},
      {"terminal state running", event_text("terminal", R"({"state":"running","error":"","retrying":false})"),
       "invalid terminal event"},
      // User.
      {"user from the system",
       event_text("user", R"({"source":"system","message":"","operation_id":")" + kOperation + "\"}"), ""},
      {"user from the system with attachments",
       event_text("user", R"({"source":"system","message":"m","attachments":[]})"), "invalid user event"},
      {"user by e-mail without attachments", event_text("user", R"({"source":"email","message":"m"})"),
       "invalid user event"},
      {"user by e-mail with attachments",
       event_text("user", R"({"source":"email","message":null,"attachments":)" + kAttachments + "}"), ""},
      {"user attachments null", event_text("user", R"({"source":"api","message":"m","attachments":null})"),
       "invalid user event"},
      {"user attachment size 1.0",
       event_text("user", R"({"source":"api","message":"m","attachments":[{"id":"opatt_)" + std::string(24, 'x') +
                              R"(","filename":"f","media_type":"t","size_bytes":1.0}]})"),
       "invalid user event"},
      {"user from an unknown source", event_text("user", R"({"source":"sms","message":"m","attachments":[]})"),
       "invalid user event"},
      {"user with an operation and attachments",
       event_text("user", R"({"source":"api","message":"m","operation_id":")" + kOperation + R"(","attachments":[]})"),
       "invalid user event"},
      // Tool progress.
      {"bash output of 24576 bytes",
       event_text("tool_update", progress("bash", "updated", R"(,"output":)" + json_string(std::string(24576, 'o')))),
       ""},
      {"bash output of 24577 bytes",
       event_text("tool_update", progress("bash", "updated", R"(,"output":)" + json_string(std::string(24577, 'o')))),
       "invalid tool event"},
      {"output counted in bytes, not characters",
       event_text("tool_update", progress("ls", "updated", R"(,"output":")" + std::string(24575, 'x') + "\\u00e9\"")),
       "invalid tool event"},
      {"output counted once decoded",
       event_text("tool_update", progress("ls", "updated", R"(,"output":")" + escaped_a + "\"")), ""},
      {"output of a prefixed tool", event_text("tool_update", progress("vorn_list", "updated", R"(,"output":"x")")),
       "invalid tool event"},
      {"output of the unavailable tool",
       event_text("tool_update", progress("unavailable", "updated", R"(,"output":"")")), "invalid tool event"},
      {"null output of a built-in tool", event_text("tool_update", progress("grep", "updated", R"(,"output":null)")),
       ""},
      {"null output of a prefixed tool",
       event_text("tool_update", progress("vorn_list", "updated", R"(,"output":null)")), "invalid tool event"},
      {"output on a start", event_text("tool_start", progress("bash", "started", R"(,"output":"x")")),
       "invalid tool event"},
      {"a start that says updated", event_text("tool_start", progress("bash", "updated")), "invalid tool event"},
      {"call ID of 256 characters", event_text("tool_start", progress("bash", "started", "", json_string(ascii256))),
       ""},
      {"call ID of 257 characters",
       event_text("tool_start", progress("bash", "started", "", json_string(ascii256 + " "))), "invalid tool event"},
      {"call ID with a tab", event_text("tool_start", progress("bash", "started", "", R"("a\tb")")),
       "invalid tool event"},
      {"call ID with a non-ASCII letter", event_text("tool_start", progress("bash", "started", "", R"("caf\u00e9")")),
       "invalid tool event"},
      {"call ID empty", event_text("tool_start", progress("bash", "started", "", R"("")")), "invalid tool event"},
      {"prefix and one letter", event_text("tool_start", progress("vorn_a", "started")), ""},
      {"the unavailable tool", event_text("tool_start", progress("unavailable", "started")), ""},
      {"prefixed name of 61 characters", event_text("tool_start", progress("vorn_a" + std::string(55, '_'), "started")),
       ""},
      {"prefixed name of 62 characters", event_text("tool_start", progress("vorn_a" + std::string(56, 'b'), "started")),
       "invalid tool event"},
      {"the prefix alone", event_text("tool_start", progress("vorn_", "started")), "invalid tool event"},
      {"prefix and a capital", event_text("tool_start", progress("vorn_A", "started")), "invalid tool event"},
      {"prefix and a digit", event_text("tool_start", progress("vorn_1", "started")), "invalid tool event"},
      {"built-in name in capitals", event_text("tool_start", progress("BASH", "started")), "invalid tool event"},
      // Tool results.
      {"tool result with empty details",
       event_text("tool_end", tool_end(R"({"title":"T","description":"","details":[]})")), ""},
      {"tool result with details",
       event_text("tool_end",
                  tool_end(R"({"title":"T","description":"D","details":[{"label":"l","value":"v"}]})", "failed")),
       ""},
      {"display without description", event_text("tool_end", tool_end(R"({"title":"T","details":[]})")),
       "invalid tool result"},
      {"detail with a third member",
       event_text("tool_end",
                  tool_end(R"({"title":"T","description":"","details":[{"label":"l","value":"v","x":1}]})")),
       "invalid tool result"},
      {"detail name in capitals",
       event_text("tool_end", tool_end(R"({"title":"T","description":"","details":[{"Label":"l","value":"v"}]})")),
       "invalid tool result"},
      {"detail value a number",
       event_text("tool_end", tool_end(R"({"title":"T","description":"","details":[{"label":"l","value":1}]})")),
       "invalid tool result"},
      {"details null", event_text("tool_end", tool_end(R"({"title":"T","description":"","details":null})")),
       "invalid tool result"},
      {"display null", event_text("tool_end", tool_end("null")), "invalid tool result"},
      {"result that says started",
       event_text("tool_end", tool_end(R"({"title":"T","description":"","details":[]})", "started")),
       "invalid tool result"},
  };
  // An accepted row only needs a value; the error text is printed to explain an unexpected
  // refusal.
  for (const auto& r : rows) {
    auto event = decode_operator_event(r.text);
    if (r.reason.empty()) {
      EXPECT_TRUE(event.has_value()) << r.name << ": " << (event ? "" : event.error().text());
      continue;
    }
    // A wrongly accepted row has no error to compare, so it is reported and skipped.
    if (event) {
      ADD_FAILURE() << r.name << ": accepted";
      continue;
    }
    // The full message is the common prefix plus the row's reason.
    api::testfix::expect_api_error(event.error(), "server returned invalid operator event stream: " + r.reason,
                                   "invalid_response", 1, 0);
  }
}

// The payload is sent with spaces around it and inside it, to show what the record keeps and what
// JSON output drops.
TEST(OperatorEvents, TheRecordAndItsJSON) {
  auto event = decode_operator_event(
      event_text("tool_start", " { \"call_id\" : \"c 1\" ,\n \"name\":\"bash\", \"status\":\"started\" } "));
  ASSERT_TRUE(event.has_value()) << event.error().text();
  EXPECT_EQ(event->id, 7);
  EXPECT_EQ(event->turn_id, "opt_t");
  EXPECT_EQ(event->sequence, 3);
  // The record keeps the payload's text as it stood, without the spaces outside the value.
  EXPECT_EQ(event->payload, "{ \"call_id\" : \"c 1\" ,\n \"name\":\"bash\", \"status\":\"started\" }");
  // The JSON form writes the payload as an object with white space dropped outside strings, so "c
  // 1" keeps its space.
  EXPECT_EQ(json::write(operator_event_json(*event)),
            R"({"id":7,"conversation_id":"conv_1","turn_id":"opt_t","attempt":0,"sequence":3,"kind":"tool_start",)"
            R"("payload":{"call_id":"c 1","name":"bash","status":"started"},"created_at":"2025-01-01T00:00:00Z"})");
}

// These decoders return the typed values the renderer reads, not just acceptance.
TEST(OperatorEvents, PayloadsReadForTheRenderer) {
  auto text = decode_operator_text(R"({"response_index":1,"content_index":2,"chunk_index":3,"text":"x"})", true);
  ASSERT_TRUE(text.has_value());
  // chunk_index is set because this is a snapshot.
  EXPECT_EQ(text->chunk_index, 3);
  EXPECT_EQ(text->text, "x");

  auto terminal = decode_operator_terminal(R"({"state":"interrupted","error":"lost","retrying":true})");
  ASSERT_TRUE(terminal.has_value());
  EXPECT_TRUE(terminal->retrying);
  EXPECT_EQ(terminal->error, "lost");

  auto user = decode_operator_user_payload(R"({"source":"mcp","message":"m","attachments":)" + kAttachments + "}");
  ASSERT_TRUE(user.has_value());
  ASSERT_EQ(user->attachments.size(), 1u);
  EXPECT_EQ(user->attachments[0].filename, "f");

  auto update =
      decode_operator_tool_progress(R"({"call_id":"c","name":"bash","status":"updated","output":null})", true);
  ASSERT_TRUE(update.has_value());
  // A null output is present and empty, not absent.
  EXPECT_EQ(update->output, "");

  auto end = decode_operator_tool_end(
      tool_end(R"({"title":"T","description":"D","details":[{"label":"a","value":"1"},{"label":"b","value":null}]})"));
  ASSERT_TRUE(end.has_value());
  ASSERT_EQ(end->display.details.size(), 2u);
  EXPECT_EQ(end->display.details[1].label, "b");
  // A null detail value reads as "".
  EXPECT_EQ(end->display.details[1].value, "");
}

}  // namespace
}  // namespace vorn::operatorapi

namespace vorn::operatorapi {
namespace {

// The tool-name rule on its own, without an event around it.
TEST(OperatorToolName, BuiltInsAndThePattern) {
  EXPECT_TRUE(valid_operator_tool_name("bash"));
  EXPECT_TRUE(valid_operator_tool_name("unavailable"));
  EXPECT_TRUE(valid_operator_tool_name("vorn_list_computers"));
  // 61 characters, the longest the pattern allows.
  EXPECT_TRUE(valid_operator_tool_name("vorn_a" + std::string(55, 'z')));
  EXPECT_FALSE(valid_operator_tool_name("vorn_a" + std::string(56, 'z')));
  // The character after "vorn_" must be a lowercase letter.
  EXPECT_FALSE(valid_operator_tool_name("vorn_1abc"));
  EXPECT_FALSE(valid_operator_tool_name("vorn_Abc"));
}

}  // namespace
}  // namespace vorn::operatorapi
