/*
 * Decodes one event of an operator conversation's stream and rejects any event not exactly in
 * shape. decode_operator_event reads the eight-member envelope, checking each member's kind, and
 * keeps the payload as its raw JSON text. payload_failure then dispatches on the kind to the
 * decoder for that payload and turns a failure into the kind's reason. The decode_* functions also
 * return the typed payload for later readers, and each valid_* wrapper only reports whether its
 * decoder succeeds. Every failure is built by invalid_operator_stream, so all reasons share one
 * message prefix, the code invalid_response and the value 1.
 */
#include "internal/operatorapi/operator_events.hpp"

#include <re2/re2.h>

#include "internal/api/api.hpp"
#include "internal/operatorapi/operator_json.hpp"
#include "internal/output/output.hpp"

namespace vorn::operatorapi {

namespace {

constexpr std::size_t kMaxToolOutput = 24576;
// Upper bound on a call ID's length in bytes.
constexpr std::size_t kMaxCallID = 256;

// The string member, null read as ""; none when absent or of another kind.
std::optional<std::string> string_member(const OperatorObject& o, std::string_view name) {
  // find gives a member's raw JSON text, or null when the object lacks that member.
  const std::string* raw = o.find(name);
  return raw == nullptr ? std::nullopt : operator_string(*raw);
}

// Reads an index the way string_member reads a string; the tests accept 2147483647 and reject
// 2147483648.
std::optional<std::int64_t> wire_index(const OperatorObject& o, std::string_view name) {
  const std::string* raw = o.find(name);
  return raw == nullptr ? std::nullopt : operator_wire_index(*raw);
}

// "running" or any other state makes a terminal payload invalid.
bool terminal_state(std::string_view s) {
  return s == "succeeded" || s == "failed" || s == "cancelled" || s == "interrupted";
}

// The call ID and tool name that every tool payload starts with.
bool read_tool(const OperatorObject& o, std::string& call_id, std::string& name) {
  // A null member reads as "", which then fails the validators, so a null call_id or name is
  // refused.
  auto id = string_member(o, "call_id");
  auto tool = string_member(o, "name");
  if (!id || !tool || !valid_operator_tool_call_id(*id) || !valid_operator_tool_name(*tool)) return false;
  // The outputs are written only after every check passed.
  call_id = std::move(*id);
  name = std::move(*tool);
  return true;
}

// Each element must be an object with exactly the members label and value, each a string or a null
// read as "". The first bad element rejects the whole array, and an empty array gives no details.
std::optional<std::vector<OperatorToolDetail>> decode_details(std::string_view raw) {
  auto value = parse_operator_value(raw);
  // A details of null or an object fails here.
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<OperatorToolDetail> out;
  out.reserve(value->size());
  for (const json::Value& element : value->items()) {
    // A size of 2 together with finding both names leaves no room for another member.
    if (!element.is_object() || element.size() != 2) return std::nullopt;
    const json::Value* label = element.find("label");
    const json::Value* text = element.find("value");
    OperatorToolDetail detail;
    if (label == nullptr || text == nullptr || !read_operator_member(*label, detail.label) ||
        !read_operator_member(*text, detail.value)) {
      return std::nullopt;
    }
    out.push_back(std::move(detail));
  }
  return out;
}

std::optional<OperatorToolDisplay> decode_display(std::string_view raw) {
  auto o = decode_operator_object(raw);
  // Exactly title, description and details; a display without description is refused here.
  if (!o || !exact_operator_fields(*o, {"title", "description", "details"})) return std::nullopt;
  auto title = string_member(*o, "title");
  auto description = string_member(*o, "description");
  if (!title || !description) return std::nullopt;
  // details is present because the field check above passed.
  auto details = decode_details(*o->find("details"));
  if (!details) return std::nullopt;
  return OperatorToolDisplay{std::move(*title), std::move(*description), std::move(*details)};
}

// The reason a payload of this kind fails with, or none for a kind not in the table.
std::optional<std::string_view> payload_failure(std::string_view kind, std::string_view payload) {
  // Kinds compare case-sensitively, so "Assistant" and a null kind, read as "", both fall through
  // to "unknown event kind".
  if (kind == "user") {
    if (!valid_operator_user_payload(payload)) return "invalid user event";
  } else if (kind == "assistant" || kind == "reasoning") {
    if (!decode_operator_text(payload, false)) return "invalid text event";
  } else if (kind == "assistant_snapshot" || kind == "reasoning_snapshot") {
    if (!decode_operator_text(payload, true)) return "invalid snapshot event";
  } else if (kind == "tool_start") {
    if (!valid_operator_tool_progress(payload, false)) return "invalid tool event";
  } else if (kind == "tool_update") {
    if (!valid_operator_tool_progress(payload, true)) return "invalid tool event";
  } else if (kind == "tool_end") {
    if (!valid_operator_tool_end(payload)) return "invalid tool result";
  } else if (kind == "terminal") {
    if (!decode_operator_terminal(payload)) return "invalid terminal event";
  } else {
    return "unknown event kind";
  }
  return std::nullopt;
}

}  // namespace

// Every reason is appended to one fixed prefix.
vorn::Error invalid_operator_stream(std::string_view reason) {
  return api::make_error("server returned invalid operator event stream: " + std::string(reason),
                         output::code::kInvalidResponse, 1);
}

// The payload is inserted as raw JSON, compacted, so it appears as an object rather than a quoted
// string.
json::Value operator_event_json(const OperatorEvent& e) {
  return json::Value::record({{"id", e.id},
                              {"conversation_id", e.conversation_id},
                              {"turn_id", e.turn_id},
                              {"attempt", e.attempt},
                              {"sequence", e.sequence},
                              {"kind", e.kind},
                              {"payload", json::Value::raw(json::compact(e.payload))},
                              {"created_at", e.created_at}});
}

Result<OperatorEvent> decode_operator_event(std::string_view text) {
  // All envelope failures share the reason "invalid event".
  auto invalid = [] { return fail(invalid_operator_stream("invalid event")); };
  auto o = decode_operator_object(text);
  // The tests show a repeated name, even one written with an escape, and text after the object
  // both rejected here.
  if (!o || !exact_operator_fields(
                *o, {"id", "conversation_id", "turn_id", "attempt", "sequence", "kind", "payload", "created_at"})) {
    return invalid();
  }
  // Every member is read with its kind checked, so these reads are also the
  // strict typed decoding of the envelope.
  auto id = operator_safe_integer(*o->find("id"));
  auto conversation_id = string_member(*o, "conversation_id");
  auto turn_id = string_member(*o, "turn_id");
  // The tests refuse 1.0, 1e0 and "1" for attempt and -1 for sequence, so only a plain
  // non-negative integer literal passes.
  auto attempt = operator_safe_integer(*o->find("attempt"));
  auto sequence = operator_safe_integer(*o->find("sequence"));
  auto kind = string_member(*o, "kind");
  auto created_at = string_member(*o, "created_at");
  // id starts at 1 while attempt and sequence may be 0; the three string members must not be
  // blank, and kind is left to payload_failure.
  if (!id || *id < 1 || !conversation_id || !non_blank(*conversation_id) || !turn_id || !non_blank(*turn_id) ||
      !attempt || !sequence || !kind || !created_at || !non_blank(*created_at)) {
    return invalid();
  }
  // payload keeps the member's text as it stood, inner white space included.
  OperatorEvent event{.id = *id,
                      .conversation_id = std::move(*conversation_id),
                      .turn_id = std::move(*turn_id),
                      .attempt = *attempt,
                      .sequence = *sequence,
                      .kind = std::move(*kind),
                      .payload = *o->find("payload"),
                      .created_at = std::move(*created_at)};
  // The payload is checked only after the envelope passed, so an envelope fault always reports
  // "invalid event".
  if (auto reason = payload_failure(event.kind, event.payload)) return fail(invalid_operator_stream(*reason));
  return event;
}

std::optional<OperatorText> decode_operator_text(std::string_view payload, bool snapshot) {
  auto o = decode_operator_object(payload);
  if (!o) return std::nullopt;
  // The delta form forbids chunk_index and the snapshot form requires it.
  bool names = snapshot ? exact_operator_fields(*o, {"response_index", "content_index", "chunk_index", "text"})
                        : exact_operator_fields(*o, {"response_index", "content_index", "text"});
  if (!names) return std::nullopt;
  OperatorText t;
  auto response = wire_index(*o, "response_index");
  auto content = wire_index(*o, "content_index");
  auto text = string_member(*o, "text");
  // A null text reads as "" and is refused as empty, while a single blank is accepted.
  if (!response || !content || !text || text->empty()) return std::nullopt;
  if (snapshot) {
    t.chunk_index = wire_index(*o, "chunk_index");
    if (!t.chunk_index) return std::nullopt;
  }
  t.response_index = *response;
  t.content_index = *content;
  t.text = std::move(*text);
  return t;
}

std::optional<OperatorTerminal> decode_operator_terminal(std::string_view payload) {
  auto o = decode_operator_object(payload);
  // error may be null, which reads as "".
  if (!o || !exact_operator_fields(*o, {"state", "error", "retrying"})) return std::nullopt;
  auto state = string_member(*o, "state");
  auto error = string_member(*o, "error");
  // A null or non-boolean retrying fails here.
  auto retrying = operator_bool(*o->find("retrying"));
  if (!state || !terminal_state(*state) || !error || !retrying) return std::nullopt;
  // Retrying is allowed only after an interruption; a retried failure is refused.
  if (*retrying && *state != "interrupted") return std::nullopt;
  return OperatorTerminal{std::move(*state), std::move(*error), *retrying};
}

std::optional<OperatorUserPayload> decode_operator_user_payload(std::string_view payload) {
  auto o = decode_operator_object(payload);
  // Exactly message, source and the one member the source calls for.
  if (!o || o->members().size() != 3 ||
      !exact_operator_fields(*o, {"message", "source"}, {"operation_id", "attachments"})) {
    return std::nullopt;
  }
  auto source = string_member(*o, "source");
  auto message = string_member(*o, "message");
  if (!source || !message) return std::nullopt;
  // A null message reads as "".
  OperatorUserPayload p{std::move(*source), std::move(*message), {}, {}};
  if (p.source == "system") {
    auto operation = string_member(*o, "operation_id");
    // A system payload that carries attachments instead has no operation_id and fails here.
    if (!operation || !valid_operator_public_id(*operation, "opcall")) return std::nullopt;
    p.operation_id = std::move(*operation);
    return p;
  }
  // These four sources take attachments and any other source is refused; attachments of null, or
  // with a size written 1.0, fail to decode.
  if (p.source == "browser" || p.source == "api" || p.source == "email" || p.source == "mcp") {
    const std::string* raw = o->find("attachments");
    if (raw == nullptr) return std::nullopt;
    auto attachments = decode_operator_attachments(*raw);
    if (!attachments) return std::nullopt;
    p.attachments = std::move(*attachments);
    return p;
  }
  return std::nullopt;
}

bool valid_operator_user_payload(std::string_view payload) { return decode_operator_user_payload(payload).has_value(); }

std::optional<OperatorToolProgress> decode_operator_tool_progress(std::string_view payload, bool update) {
  auto o = decode_operator_object(payload);
  if (!o) return std::nullopt;
  // Only an update may add output.
  bool names = update ? exact_operator_fields(*o, {"call_id", "name", "status"}, {"output"})
                      : exact_operator_fields(*o, {"call_id", "name", "status"});
  if (!names) return std::nullopt;
  OperatorToolProgress p;
  auto status = string_member(*o, "status");
  // The status must match the event: "started" for a start, "updated" for an update.
  if (!read_tool(*o, p.call_id, p.name) || !status || *status != (update ? "updated" : "started")) {
    return std::nullopt;
  }
  p.status = std::move(*status);
  if (const std::string* raw = o->find("output")) {
    // Only a built-in tool reports output; a null output is output all the same.
    auto output = operator_string(*raw);
    // Output is limited to kMaxToolOutput bytes and allowed only for a built-in tool, so even a
    // null output from "unavailable" or a vorn_ name is refused.
    if (!output || output->size() > kMaxToolOutput || !native_operator_tool(p.name)) return std::nullopt;
    p.output = std::move(*output);
  }
  return p;
}

bool valid_operator_tool_progress(std::string_view payload, bool update) {
  return decode_operator_tool_progress(payload, update).has_value();
}

std::optional<OperatorToolEnd> decode_operator_tool_end(std::string_view payload) {
  auto o = decode_operator_object(payload);
  // Exactly these four members; the status must be succeeded or failed.
  if (!o || !exact_operator_fields(*o, {"call_id", "name", "status", "display"})) return std::nullopt;
  OperatorToolEnd end;
  auto status = string_member(*o, "status");
  if (!read_tool(*o, end.call_id, end.name) || !status || (*status != "succeeded" && *status != "failed")) {
    return std::nullopt;
  }
  end.status = std::move(*status);
  // A display of null, or one that breaks its own rules, fails here.
  auto display = decode_display(*o->find("display"));
  if (!display) return std::nullopt;
  end.display = std::move(*display);
  return end;
}

bool valid_operator_tool_end(std::string_view payload) { return decode_operator_tool_end(payload).has_value(); }

// Case-sensitive: "BASH" is not a built-in.
bool native_operator_tool(std::string_view name) {
  return name == "read" || name == "write" || name == "edit" || name == "bash" || name == "grep" || name == "find" ||
         name == "ls";
}

bool valid_operator_tool_name(std::string_view name) {
  if (native_operator_tool(name) || name == "unavailable") return true;
  // Compiled on first use, so a run that sees no tool pays nothing.
  static const re2::RE2 pattern(R"(^vorn_[a-z][a-z0-9_]{0,55}$)");
  // "vorn_", a lowercase letter, then up to 55 lowercase letters, digits or "_", so at most 61
  // characters; "vorn_", "vorn_1" and "vorn_A" fail.
  return re2::RE2::FullMatch(name, pattern);
}

bool valid_operator_tool_call_id(std::string_view id) {
  // An empty ID or one over 256 bytes fails.
  if (id.empty() || id.size() > kMaxCallID) return false;
  for (char c : id) {
    // A tab fails, and a byte of a multi-byte UTF-8 letter fails whether char is signed (below '
    // ') or not (above '~').
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace vorn::operatorapi
