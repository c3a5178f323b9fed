/*
 * Parses operator objects and scalar values strictly, working on the raw text of each value.
 * decode_operator_object splits an object into members whose values stay as written, and
 * operator_object_from_map first writes a generic value out and then reads it back the same way.
 * The field checks and the scalar readers then judge those members. read_operator_member supplies
 * the typed reads that decode_operator_value calls for each member. parse_operator_value is the
 * entry point for that typed path and refuses repeated names.
 */
#include "internal/operatorapi/operator_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/core/env.hpp"

namespace vorn::operatorapi {

namespace {

// The largest integer a double holds exactly, so a value up to here survives a round trip through
// a double.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1
// The largest value of a signed 32-bit integer.
constexpr std::int64_t kMaxWireIndex = 2147483647;          // 2^31 - 1

// A linear search, which suits the short literal name lists the field checks pass in.
bool contains(std::initializer_list<std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Returns the first member with this exact name. The pointer stays valid only while this object
// lives unchanged.
const std::string* OperatorObject::find(std::string_view name) const {
  for (const auto& m : members_) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Result<OperatorObject> decode_operator_object(std::string_view text) {
  auto members = json::parse_object_members(text);
  if (!members) return fail(members.error());
  return OperatorObject(std::move(*members));
}

// The parsed members carry the written-out text, not the caller's. For example, {"z":1.0} yields
// the member z with the text "1".
Result<OperatorEncoded> operator_object_from_map(const json::Value& value) {
  if (!value.is_object()) return fail("not an object");
  OperatorEncoded out;
  out.text = json::write(value);
  auto object = decode_operator_object(out.text);
  if (!object) return fail(object.error());
  out.object = std::move(*object);
  return out;
}

// Required names are checked first, then every present name. For {"a":1,"b":2}, required {"a"}
// with optional {"b","c"} passes, but required {"a"} alone fails because b is not allowed.
bool exact_operator_fields(const OperatorObject& object, std::initializer_list<std::string_view> required,
                           std::initializer_list<std::string_view> optional) {
  for (std::string_view name : required) {
    if (object.find(name) == nullptr) return false;
  }
  // Names are unique, so each present name is checked once.
  return std::ranges::all_of(object.members(), [&](const json::RawMember& m) {
    return contains(required, m.name) || contains(optional, m.name);
  });
}

bool exact_fields(const json::Value& object, std::initializer_list<std::string_view> names) {
  // The member count must equal the list size, and each listed name must be found.
  if (!object.is_object() || object.size() != names.size()) return false;
  return std::ranges::all_of(names, [&](std::string_view name) { return object.find(name) != nullptr; });
}

std::optional<std::string> operator_string(std::string_view raw) {
  // Null is taken as the empty string, so a caller that checks non_blank afterwards rejects it.
  if (raw == "null") return std::string();
  // A quick reject before parsing: "1" or "[]" fails here without a parse.
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  auto value = json::parse(raw);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::optional<std::int64_t> operator_integer(std::string_view raw, std::int64_t maximum) {
  // A leading zero is refused unless the text is the single digit "0". The digit check that
  // follows rejects a sign, a fraction and an exponent.
  if (raw.empty() || (raw.size() > 1 && raw.front() == '0')) return std::nullopt;
  if (!std::ranges::all_of(raw, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars reports result_out_of_range past 2^64 - 1, so a 25-digit input fails here instead
  // of wrapping.
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  if (n > static_cast<std::uint64_t>(maximum)) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

std::optional<std::int64_t> operator_safe_integer(std::string_view raw) {
  return operator_integer(raw, kMaxSafeInteger);
}

std::optional<std::int64_t> operator_wire_index(std::string_view raw) { return operator_integer(raw, kMaxWireIndex); }

std::optional<bool> operator_bool(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::nullopt;
}

std::optional<std::int64_t> json_integer(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  double d = value.as_double();
  // The negated form also rejects NaN. Since -0 >= 0 holds, -0 reads as 0, and 1.0 reads as 1,
  // while 2^53 and 1.5 fail.
  if (!(d >= 0 && d < 9007199254740992.0) || d != std::trunc(d)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool valid_operator_public_id(std::string_view id, std::string_view prefix) {
  // The total length is prefix + "_" + 24. For the prefix "opatt" that is 30 bytes.
  if (id.size() != prefix.size() + 25 || !id.starts_with(prefix) || id[prefix.size()] != '_') return false;
  // Each byte is checked separately, so any multi-byte UTF-8 character fails.
  return std::ranges::all_of(id.substr(prefix.size() + 1), id_character);
}

bool non_blank(std::string_view text) { return !trim_space(text).empty(); }

bool read_operator_member(const json::Value& value, std::string& out) {
  // Null succeeds and leaves out untouched, so the record keeps its current value.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.as_string();
  return true;
}

bool read_operator_member(const json::Value& value, std::int64_t& out) {
  if (value.is_null()) return true;
  if (!value.is_number()) return false;
  // The literal decides, as for a typed decode of the text: only an integer
  // literal that fits 64 bits is one.
  std::string literal = value.number_text();
  std::int64_t n = 0;
  // from_chars into int64 accepts a leading '-', so negative values pass. It stops at '.' or 'e',
  // which the end check then rejects, and it errors on a value outside the 64-bit range.
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (ec != std::errc() || end != literal.data() + literal.size()) return false;
  out = n;
  return true;
}

bool read_operator_member(const json::Value& value, bool& out) {
  if (value.is_null()) return true;
  if (!value.is_bool()) return false;
  out = value.as_bool();
  return true;
}

std::optional<json::Value> parse_operator_value(std::string_view text) {
  // UTF-8 is checked over the whole text before parsing, so invalid bytes fail even inside a
  // string.
  if (!json::valid_utf8(text)) return std::nullopt;
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto value = json::parse(text, options);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace vorn::operatorapi
