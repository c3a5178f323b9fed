/*
 * Builds the operator REST requests and decodes their replies into typed records, refusing any
 * reply whose shape or values differ from what is expected. Each decoder first checks the set of
 * member names, then reads the members through a Rules object. Rules records every failed read, so
 * one check at the end decides the outcome, and every decoding fault becomes the same
 * invalid_operator_response. Each request sends the caller's turn ID and requires the reply's turn
 * to carry it back, through check_turn_id. new_operator_turn_id and operator_conversation_title
 * prepare values to send.
 */
#include "internal/operatorapi/operator_client.hpp"

#include <openssl/rand.h>

#include <array>

#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/operatorapi/operator_json.hpp"
#include "platform/core/env.hpp"
#include "platform/io/base64.hpp"

namespace vorn::operatorapi {

namespace {

constexpr std::string_view kLabel = "operator response";
constexpr std::size_t kTitleLength = 48;
// An inclusive upper bound on size_bytes.
constexpr std::int64_t kMaxAttachmentBytes = 1048576;

// A member-name-to-reader table passed to decode_operator_value; each lambda reads one JSON member
// into the matching attachment field.
constexpr OperatorField<OperatorAttachment> kAttachmentFields[] = {
    {"id", [](const json::Value& v, OperatorAttachment& a) { return read_operator_member(v, a.id); }},
    {"filename", [](const json::Value& v, OperatorAttachment& a) { return read_operator_member(v, a.filename); }},
    {"media_type", [](const json::Value& v, OperatorAttachment& a) { return read_operator_member(v, a.media_type); }},
    {"size_bytes", [](const json::Value& v, OperatorAttachment& a) { return read_operator_member(v, a.size_bytes); }},
};

// Any other source string makes decode_turn fail.
bool valid_source(std::string_view s) {
  return s == "browser" || s == "api" || s == "email" || s == "mcp" || s == "system";
}

// The turn states decode_turn accepts; any other state fails the whole reply.
bool valid_turn_state(std::string_view s) {
  return s == "queued" || s == "claimed" || s == "running" || s == "succeeded" || s == "failed" || s == "cancelled" ||
         s == "interrupted";
}

// Reads the members of one record by their rules and remembers whether any failed,
// so a decoder states its rules in a row and looks once at the end.
class Rules {
 public:
  explicit Rules(const OperatorObject& object) : object_(object) {}

  // A required string member; non_blank_only refuses "" and blanks (null included).
  std::string text(std::string_view name, bool non_blank_only) {
    // A missing member, or one operator_string cannot read, marks the record bad and yields "".
    const std::string* raw = object_.find(name);
    if (raw == nullptr) return bad();
    auto s = operator_string(*raw);
    if (!s || (non_blank_only && !non_blank(*s))) return bad();
    return std::move(*s);
  }
  // An optional string member: "" when left out, otherwise as text().
  std::string optional_text(std::string_view name, bool non_blank_only) {
    // Absence is not a failure here, but a present member is checked just as text() checks it.
    return object_.find(name) == nullptr ? std::string() : text(name, non_blank_only);
  }
  // When the member is missing or unreadable, this marks the record bad and returns 0, a value
  // that means nothing unless ok() holds.
  std::int64_t safe_integer(std::string_view name) {
    const std::string* raw = object_.find(name);
    auto n = raw == nullptr ? std::nullopt : operator_safe_integer(*raw);
    if (!n) {
      ok_ = false;
      return 0;
    }
    return *n;
  }
  bool boolean(std::string_view name) {
    const std::string* raw = object_.find(name);
    auto b = raw == nullptr ? std::nullopt : operator_bool(*raw);
    if (!b) {
      ok_ = false;
      return false;
    }
    return *b;
  }
  // Once ok_ is false it stays false; later reads still run but cannot clear it.
  void require(bool condition) { ok_ = ok_ && condition; }
  bool ok() const { return ok_; }

 private:
  std::string bad() {
    ok_ = false;
    return {};
  }
  const OperatorObject& object_;
  bool ok_ = true;
};

// A decoding error passes through untouched. A well-formed turn carrying another ID becomes
// invalid_operator_response.
Result<OperatorTurn> check_turn_id(Result<OperatorTurn> turn, std::string_view turn_id) {
  if (!turn) return turn;
  if (turn->id != turn_id) return fail(invalid_operator_response());
  return turn;
}

}  // namespace

vorn::Error invalid_operator_response() { return api::invalid_response(kLabel); }

// Example: size_bytes of 0 or 1048577 fails, while 1 and 1048576 pass.
bool valid_operator_attachment(const OperatorAttachment& a) {
  return valid_operator_public_id(a.id, "opatt") && non_blank(a.filename) && non_blank(a.media_type) &&
         a.size_bytes >= 1 && a.size_bytes <= kMaxAttachmentBytes;
}

std::optional<std::vector<OperatorAttachment>> decode_operator_attachments(std::string_view raw) {
  auto value = parse_operator_value(raw);
  // Any value other than an array fails, including null.
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<OperatorAttachment> out;
  out.reserve(value->size());
  for (const json::Value& element : value->items()) {
    OperatorAttachment a;
    // One bad element discards the whole list rather than just that element.
    if (!decode_operator_value<OperatorAttachment>(element, a, kAttachmentFields) || !valid_operator_attachment(a)) {
      return std::nullopt;
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<OperatorConversation> decode_conversation(const json::Value& object) {
  auto encoded = operator_object_from_map(object);
  if (!encoded) return fail(invalid_operator_response());
  const OperatorObject& o = encoded->object;
  if (!exact_operator_fields(o, {"id", "title", "pi_version", "created_at", "updated_at"},
                             {"default_computer_id", "status"})) {
    return fail(invalid_operator_response());
  }
  // Every member is a string read with its kind checked, so these reads are
  // also the strict typed decoding of the record.
  Rules r(o);
  OperatorConversation c;
  c.id = r.text("id", true);
  c.title = r.text("title", false);
  c.default_computer_id = r.optional_text("default_computer_id", true);
  c.pi_version = r.text("pi_version", true);
  c.status = r.optional_text("status", false);
  // status is tested only when present, because optional_text gives "" for a missing status, and
  // "" would fail this test.
  if (o.find("status") != nullptr) r.require(c.status == "completed" || c.status == "running");
  c.created_at = r.text("created_at", true);
  c.updated_at = r.text("updated_at", true);
  // Every read above runs before this single check, so a failure early on does not stop the later
  // reads.
  if (!r.ok()) return fail(invalid_operator_response());
  return c;
}

Result<OperatorTurn> decode_turn(const json::Value& object) {
  auto encoded = operator_object_from_map(object);
  if (!encoded) return fail(invalid_operator_response());
  const OperatorObject& o = encoded->object;
  if (!exact_operator_fields(o,
                             {"id", "source", "message", "state", "attempt", "cancellation_requested", "attachments",
                              "presented", "provider", "model", "created_at"},
                             {"conversation_id", "computer_id", "usage", "error", "completed_at"})) {
    return fail(invalid_operator_response());
  }
  Rules r(o);
  OperatorTurn t;
  t.id = r.text("id", true);
  t.conversation_id = r.optional_text("conversation_id", true);
  t.source = r.text("source", false);
  // If text() failed, source is "", and valid_source refuses that too, so the record is still
  // marked bad.
  r.require(valid_source(t.source));
  t.message = r.text("message", false);
  t.state = r.text("state", false);
  r.require(valid_turn_state(t.state));
  t.attempt = r.safe_integer("attempt");
  t.cancellation_requested = r.boolean("cancellation_requested");
  t.presented = r.boolean("presented");
  t.computer_id = r.optional_text("computer_id", true);
  t.provider = r.text("provider", true);
  t.model = r.text("model", true);
  if (const std::string* usage = o.find("usage")) {
    // Free-form, but an object with unique names; null is no object.
    r.require(decode_operator_object(*usage).has_value());
    // Parsed only while no earlier read has failed. A failed parse leaves usage empty, and the
    // require below then marks the record bad.
    if (r.ok()) t.usage = parse_operator_value(*usage);
    r.require(t.usage.has_value());
  }
  t.error = r.optional_text("error", false);
  t.created_at = r.text("created_at", true);
  t.completed_at = r.optional_text("completed_at", true);
  if (!r.ok()) return fail(invalid_operator_response());

  // Decoded last, from the member's raw text. The dereference relies on "attachments" being among
  // the required names checked by exact_operator_fields above.
  auto attachments = decode_operator_attachments(*o.find("attachments"));
  if (!attachments) return fail(invalid_operator_response());
  t.attachments = std::move(*attachments);
  return t;
}

Result<OperatorConversationStart> decode_conversation_start(const json::Value& reply, std::string_view turn_id) {
  // The three member names are checked first; the find() dereferences below rely on this check.
  if (!exact_fields(reply, {"conversation", "turn", "status_stream_cursor"})) return fail(invalid_operator_response());
  const json::Value& conversation = *reply.find("conversation");
  const json::Value& turn = *reply.find("turn");
  if (!conversation.is_object() || !turn.is_object()) return fail(invalid_operator_response());
  OperatorConversationStart start;
  auto c = decode_conversation(conversation);
  // Errors from the nested decoders are passed on unchanged.
  if (!c) return fail(c.error());
  start.conversation = std::move(*c);
  auto t = check_turn_id(decode_turn(turn), turn_id);
  if (!t) return fail(t.error());
  start.turn = std::move(*t);
  auto cursor = json_integer(*reply.find("status_stream_cursor"));
  // The cursor must be an integer of at least 1; zero, a negative number or a non-integer fails.
  if (!cursor || *cursor < 1) return fail(invalid_operator_response());
  start.status_stream_cursor = *cursor;
  return start;
}

Result<std::string> operator_conversation_path(std::string_view conversation_id) {
  auto segment = api::response_path_segment(conversation_id, kLabel);
  if (!segment) return fail(segment.error());
  return "/api/operator/conversations/" + *segment;
}

Result<OperatorConversationStart> start_operator_conversation(const Context& ctx, const api::Client& client,
                                                              std::string_view title, std::string_view message,
                                                              std::string_view turn_id, std::string_view computer) {
  // default_computer_id is sent only when a computer is given; an empty string leaves it out of
  // the body.
  json::Value body = json::Value::record({{"turn_id", turn_id}, {"title", title}, {"message", message}});
  if (!computer.empty()) body.set("default_computer_id", computer);
  auto reply = client.json(ctx, "POST", "/api/operator/conversations", body);
  if (!reply) return fail(reply.error());
  return decode_conversation_start(*reply, turn_id);
}

Result<OperatorTurn> send_operator_message(const Context& ctx, const api::Client& client,
                                           std::string_view conversation_id, std::string_view message,
                                           std::string_view turn_id, std::string_view computer) {
  auto path = operator_conversation_path(conversation_id);
  if (!path) return fail(path.error());
  json::Value body = json::Value::record({{"turn_id", turn_id}, {"message", message}});
  // Same rule as for a new conversation, but the member here is named computer_id.
  if (!computer.empty()) body.set("computer_id", computer);
  auto reply = client.json(ctx, "POST", *path + "/messages", body);
  if (!reply) return fail(reply.error());
  return check_turn_id(decode_turn(*reply), turn_id);
}

Status cancel_operator_turn(const Context& ctx, const api::Client& client, std::string_view turn_id) {
  auto segment = api::response_path_segment(turn_id, kLabel);
  if (!segment) return fail(segment.error());
  // The reply is decoded and must be the same turn, but the turn itself is then dropped; only
  // success or failure is returned.
  auto reply = client.json(ctx, "POST", "/api/operator/turns/" + *segment + "/cancel");
  if (!reply) return fail(reply.error());
  auto turn = check_turn_id(decode_turn(*reply), turn_id);
  if (!turn) return fail(turn.error());
  return ok();
}

Result<std::string> new_operator_turn_id() {
  // 18 bytes are 144 bits, which is exactly 24 base64 characters with no padding; with "opt_" the
  // ID is 28 characters long.
  std::array<unsigned char, 18> bytes{};
  // RAND_bytes returns 1 on success; any other value fails without producing an ID.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("random source failed");
  return "opt_" + io::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string operator_conversation_title(std::string_view message) {
  std::string_view trimmed = trim_space(message);
  std::size_t at = 0;
  // Counts code points, not bytes: each step advances by one UTF-8 sequence. Example: a
  // 50-character ASCII message stops at byte 48 and gets "…" appended.
  for (std::size_t count = 0; count < kTitleLength && at < trimmed.size(); ++count) {
    at += json::utf8_sequence_length(trimmed.substr(at));
  }
  // at reaches the end only when the trimmed message has 48 code points or fewer, so nothing is
  // cut and no ellipsis is added.
  if (at >= trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, at)) + "\u2026";
}

}  // namespace vorn::operatorapi
