// The strict readers every operator reply and event goes through.
//
// The operator's objects are held to their exact shape: exactly the expected
// member names (compared as written, each once), each value of the expected kind,
// and nothing after the object. The readers here work on the raw text of a value
// (as parse_object_members gives it), so a frame is judged on the bytes the
// service wrote: `1.0` is no integer there. REST replies arrive as generic values
// and are written out again first (operator_object_from_map), which turns 1.0
// into 1 and merges repeated names before these readers see them.
//
// Null is read the way the service's own decoder reads it: a string rule takes
// null as "", so it passes "any string" and fails "non-blank"; the boolean and
// integer rules refuse it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::operatorapi {

// One object's members in text order, each with its decoded name and raw value.
class OperatorObject {
 public:
  OperatorObject() = default;
  explicit OperatorObject(std::vector<json::RawMember> members) : members_(std::move(members)) {}

  // The raw text of the member, or none.
  const std::string* find(std::string_view name) const;
  const std::vector<json::RawMember>& members() const { return members_; }

 private:
  std::vector<json::RawMember> members_;
};

// Exactly one JSON object: non-empty, valid UTF-8, unique names, only white
// space after it.
Result<OperatorObject> decode_operator_object(std::string_view text);

// A generic object written out (keys sorted, exact integers, 1.0 as 1) and read
// back with decode_operator_object.
struct OperatorEncoded {
  OperatorObject object;
  std::string text;
};
Result<OperatorEncoded> operator_object_from_map(const json::Value& value);

// Every required name is present and every present name is required or optional.
bool exact_operator_fields(const OperatorObject& object, std::initializer_list<std::string_view> required,
                           std::initializer_list<std::string_view> optional = {});
// The generic object's names are exactly these.
bool exact_fields(const json::Value& object, std::initializer_list<std::string_view> names);

// A JSON string, decoded; null reads as "".
std::optional<std::string> operator_string(std::string_view raw);
// A digit string (no sign, fraction or exponent, no leading zero) whose value is
// at most `maximum`; too many digits fail, never wrap.
std::optional<std::int64_t> operator_integer(std::string_view raw, std::int64_t maximum);
// operator_integer up to 2^53 - 1.
std::optional<std::int64_t> operator_safe_integer(std::string_view raw);
// operator_integer up to 2^31 - 1.
std::optional<std::int64_t> operator_wire_index(std::string_view raw);
// The literal true or false.
std::optional<bool> operator_bool(std::string_view raw);
// A generic number that is whole and 0 <= x < 2^53.
std::optional<std::int64_t> json_integer(const json::Value& value);

// The prefix, "_" and exactly 24 characters of A-Z, a-z, 0-9, "-" and "_".
bool valid_operator_public_id(std::string_view id, std::string_view prefix);

// Non-empty after trimming white space.
bool non_blank(std::string_view text);

// Strict decoding into a typed record, for the records nested in a reply: every
// member must be one the record declares (names compared exactly, each once);
// a member left out, or null, keeps the record's value; a value of another kind
// fails. Numbers are read from their literal text, so 1.0 is no integer.
template <class T>
struct OperatorField {
  std::string_view name;
  bool (*read)(const json::Value& value, T& out);
};

// The typed reads of one member; null leaves `out` as it is.
bool read_operator_member(const json::Value& value, std::string& out);
bool read_operator_member(const json::Value& value, std::int64_t& out);
bool read_operator_member(const json::Value& value, bool& out);

template <class T>
bool decode_operator_value(const json::Value& value, T& out, std::span<const OperatorField<T>> fields) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const json::Member& m : value.members()) {
    const OperatorField<T>* field = nullptr;
    for (const auto& f : fields) {
      if (f.name == m.key) field = &f;
    }
    if (field == nullptr || !field->read(m.value, out)) return false;
  }
  return true;
}

// The text parsed with repeated names refused, then decode_operator_value.
std::optional<json::Value> parse_operator_value(std::string_view text);

template <class T>
bool decode_operator_json(std::string_view text, T& out, std::span<const OperatorField<T>> fields) {
  auto value = parse_operator_value(text);
  return value && decode_operator_value(*value, out, fields);
}

}  // namespace vorn::operatorapi
