// Typed reads of reply fields.
//
// The service is trusted for content, not for shape: every reply field a command
// uses is read here, so a malformed reply ends the command with invalid_response
// and a message naming the exact field ("response.computer.slug").
//
// ResponseFields keeps the first failure; every read after it returns the zero
// value of its type without looking at the value, so a decoder reads all its
// fields in a row and checks status() once at the end. A value pointer of
// nullptr stands for a member that is absent from the reply.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::api {

class ResponseFields {
 public:
  // Keeps the error when none is recorded yet.
  void set(const vorn::Error& err);
  void set(const Status& status);

  // A non-blank string, trimmed.
  std::string text(const json::Value* value, std::string_view label);
  // Any string, blank allowed, unchanged.
  std::string string_value(const json::Value* value, std::string_view label);
  // Absent or null give ""; any string unchanged.
  std::string optional_text(const json::Value* value, std::string_view label);
  // A JSON number that is a whole number.
  std::int64_t integer(const json::Value* value, std::string_view label);
  // Absent or null give 0; otherwise as integer().
  std::int64_t optional_integer(const json::Value* value, std::string_view label);
  bool boolean(const json::Value* value, std::string_view label);
  // The elements of a JSON array, lent (valid while the value lives); none after
  // a failure.
  std::span<const json::Value> values(const json::Value* value, std::string_view label);
  // A JSON object, lent; a null after a failure.
  const json::Value& object(const json::Value* value, std::string_view label);
  // Absent or null give nullptr; otherwise as object().
  const json::Value* optional_object(const json::Value* value, std::string_view label);
  // An array of non-blank strings, trimmed; element i is labelled "<label>[i]".
  // After the first bad element the remaining entries stay empty.
  std::vector<std::string> string_list(const json::Value* value, std::string_view label);

  // The same reads of a value that is present.
  std::string text(const json::Value& value, std::string_view label) { return text(&value, label); }
  std::string string_value(const json::Value& value, std::string_view label) { return string_value(&value, label); }
  std::string optional_text(const json::Value& value, std::string_view label) { return optional_text(&value, label); }
  std::int64_t integer(const json::Value& value, std::string_view label) { return integer(&value, label); }
  std::int64_t optional_integer(const json::Value& value, std::string_view label) {
    return optional_integer(&value, label);
  }
  bool boolean(const json::Value& value, std::string_view label) { return boolean(&value, label); }
  std::span<const json::Value> values(const json::Value& value, std::string_view label) {
    return values(&value, label);
  }
  const json::Value& object(const json::Value& value, std::string_view label) { return object(&value, label); }
  const json::Value* optional_object(const json::Value& value, std::string_view label) {
    return optional_object(&value, label);
  }
  std::vector<std::string> string_list(const json::Value& value, std::string_view label) {
    return string_list(&value, label);
  }

  bool failed() const { return err_.has_value(); }
  const std::optional<vorn::Error>& error() const { return err_; }
  // The recorded failure, or success.
  Status status() const;

 private:
  std::optional<vorn::Error> err_;
};

// A whole number that fits 64 bits; "server returned invalid response: <label>:
// expected number" for a non-number, the label message for any other number.
Result<std::int64_t> response_integer(const json::Value* value, std::string_view label);
// A JSON boolean, else the label message.
Result<bool> response_boolean(const json::Value* value, std::string_view label);
// Absent or null give ""; a string is returned unchanged; anything else the label message.
Result<std::string> optional_string(const json::Value* value, std::string_view label);

// "server returned invalid response: <label>", invalid_response, exit status 1:
// for a decoder's own checks (an unknown enumeration value, an inconsistent pair).
vorn::Error invalid_response(std::string_view label);

// Re-decoding a generic reply value into a typed record.
//
// A record opts in with a hook found by argument-dependent lookup:
//     Status from_json(const json::Value& object, MyRecord& out);
// which reads its members with decode_member. Unknown members are ignored, a
// member that is absent or null leaves the field as it is, and a member of another
// JSON kind fails the decoding.
template <class T>
concept Model = requires(const json::Value& v, T& t) {
  { from_json(v, t) } -> std::same_as<Status>;
};

// The value must be an object (or null, which leaves the record as it is). It is
// written out and read back first, so the record sees exactly what a fresh reply
// of that text would hold.
template <Model T>
Status decode_model(const json::Value& value, T& target);

Status decode_member(const json::Value& object, std::string_view key, std::string& out);
Status decode_member(const json::Value& object, std::string_view key, std::int64_t& out);
Status decode_member(const json::Value& object, std::string_view key, double& out);
Status decode_member(const json::Value& object, std::string_view key, bool& out);
// The raw member, kept whatever its kind (absent stays as it is; null is kept as null).
Status decode_member(const json::Value& object, std::string_view key, json::Value& out);
template <class T>
Status decode_member(const json::Value& object, std::string_view key, std::optional<T>& out);
template <class T>
Status decode_member(const json::Value& object, std::string_view key, std::vector<T>& out);
template <Model T>
Status decode_member(const json::Value& object, std::string_view key, T& out);

namespace detail {
vorn::Error model_kind_error(std::string_view key, const json::Value& value, std::string_view wanted);
Result<json::Value> round_trip(const json::Value& value);
// Decodes one element or member value (not looked up by key) into out.
Status decode_value(const json::Value& value, std::string_view key, std::string& out);
Status decode_value(const json::Value& value, std::string_view key, std::int64_t& out);
Status decode_value(const json::Value& value, std::string_view key, double& out);
Status decode_value(const json::Value& value, std::string_view key, bool& out);
Status decode_value(const json::Value& value, std::string_view key, json::Value& out);
template <Model T>
Status decode_value(const json::Value& value, std::string_view key, T& out) {
  if (value.is_null()) return ok();
  if (!value.is_object()) return fail(model_kind_error(key, value, "object"));
  return from_json(value, out);
}
template <class T>
Status decode_value(const json::Value& value, std::string_view key, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return ok();
  }
  T item{};
  if (auto st = decode_value(value, key, item); !st) return st;
  out = std::move(item);
  return ok();
}
template <class T>
Status decode_value(const json::Value& value, std::string_view key, std::vector<T>& out) {
  if (value.is_null()) return ok();
  if (!value.is_array()) return fail(model_kind_error(key, value, "array"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value.items()) {
    T item{};
    if (auto st = decode_value(element, key, item); !st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return ok();
}
}  // namespace detail

template <Model T>
Status decode_model(const json::Value& value, T& target) {
  auto fresh = detail::round_trip(value);
  if (!fresh) return fail(fresh.error());
  if (fresh->is_null()) return ok();
  if (!fresh->is_object()) return fail(detail::model_kind_error("", *fresh, "object"));
  return from_json(*fresh, target);
}

template <class T>
Status decode_member(const json::Value& object, std::string_view key, std::optional<T>& out) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return ok();
  return detail::decode_value(*member, key, out);
}

template <class T>
Status decode_member(const json::Value& object, std::string_view key, std::vector<T>& out) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return ok();
  return detail::decode_value(*member, key, out);
}

template <Model T>
Status decode_member(const json::Value& object, std::string_view key, T& out) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return ok();
  return detail::decode_value(*member, key, out);
}

}  // namespace vorn::api
