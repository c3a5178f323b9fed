/*
 * Reads typed fields out of a parsed reply, turning a wrong shape into an invalid_response error
 * that names the field. It also decodes generic JSON into records that supply a from_json hook.
 * ResponseFields wraps the api:: kind checks and the response_* helpers, and it keeps the first
 * failure in err_. A nullptr value is an absent member: or_null maps it to JSON null, which those
 * kind checks reject. decode_member looks up a key and hands the member to a decode_value
 * overload, where a null or absent member leaves the target untouched.
 */
#include "internal/api/response_fields.hpp"

#include <string>

#include "internal/api/api.hpp"
#include "internal/output/output.hpp"

namespace vorn::api {

namespace {

// Returns a static null, so the reference stays valid after the call; object() relies on this to
// lend a null after a failure.
const json::Value& or_null(const json::Value* value) {
  static const json::Value null;
  return value == nullptr ? null : *value;
}

bool absent_or_null(const json::Value* value) { return value == nullptr || value->is_null(); }

std::string_view kind_name(json::Kind kind) {
  switch (kind) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "boolean";
    case json::Kind::Number: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
    case json::Kind::Raw: return "value";
  }
  return "value";
}

}  // namespace

vorn::Error invalid_response(std::string_view label) {
  return api::make_error("server returned invalid response: " + std::string(label), output::code::kInvalidResponse,
                         1);
}

Result<std::int64_t> response_integer(const json::Value* value, std::string_view label) {
  // An absent member becomes null and fails here with "expected number", so value is not null
  // below.
  auto number = api::number(or_null(value), label);
  if (!number) return fail(number.error());
  // A number that is not a whole 64-bit value fails with the bare label: 3.5 and 1e30 fail, while
  // 3.0 gives 3.
  auto whole = value->as_int64();
  if (!whole) return fail(invalid_response(label));
  return *whole;
}

Result<bool> response_boolean(const json::Value* value, std::string_view label) {
  if (value == nullptr || !value->is_bool()) return fail(invalid_response(label));
  return value->as_bool();
}

Result<std::string> optional_string(const json::Value* value, std::string_view label) {
  if (absent_or_null(value)) return std::string();
  if (!value->is_string()) return fail(invalid_response(label));
  return value->as_string();
}

void ResponseFields::set(const vorn::Error& err) {
  // The first failure wins: any later error, even a different one, is dropped.
  if (!err_) err_ = err;
}

void ResponseFields::set(const Status& status) {
  // A successful status records nothing, so set(ok()) changes no state.
  if (!status) set(status.error());
}

Status ResponseFields::status() const {
  if (err_) return fail(*err_);
  return ok();
}

std::string ResponseFields::text(const json::Value* value, std::string_view label) {
  if (err_) return {};
  // api::string does the non-blank check and the trimming; an absent member fails as "expected
  // non-empty string".
  auto s = api::string(or_null(value), label);
  if (!s) {
    set(s.error());
    return {};
  }
  return std::move(*s);
}

std::string ResponseFields::string_value(const json::Value* value, std::string_view label) {
  if (err_) return {};
  // Unlike text(), any string is accepted as it is, and a wrong kind gives only the label message.
  if (value == nullptr || !value->is_string()) {
    set(invalid_response(label));
    return {};
  }
  return value->as_string();
}

std::string ResponseFields::optional_text(const json::Value* value, std::string_view label) {
  if (err_) return {};
  auto s = optional_string(value, label);
  if (!s) {
    set(s.error());
    return {};
  }
  return std::move(*s);
}

std::int64_t ResponseFields::integer(const json::Value* value, std::string_view label) {
  if (err_) return 0;
  auto i = response_integer(value, label);
  if (!i) {
    set(i.error());
    return 0;
  }
  return *i;
}

std::int64_t ResponseFields::optional_integer(const json::Value* value, std::string_view label) {
  // Absent and null yield 0 with no error; any other kind goes through integer(), so 3.5 still
  // fails.
  if (err_ || absent_or_null(value)) return 0;
  return integer(value, label);
}

bool ResponseFields::boolean(const json::Value* value, std::string_view label) {
  if (err_) return false;
  auto b = response_boolean(value, label);
  if (!b) {
    set(b.error());
    return false;
  }
  return *b;
}

std::span<const json::Value> ResponseFields::values(const json::Value* value, std::string_view label) {
  if (err_) return {};
  auto items = api::array(or_null(value), label);
  if (!items) {
    set(items.error());
    return {};
  }
  return *items;
}

const json::Value& ResponseFields::object(const json::Value* value, std::string_view label) {
  if (err_) return or_null(nullptr);
  auto obj = api::object(or_null(value), label);
  if (!obj) {
    set(obj.error());
    return or_null(nullptr);
  }
  return obj->get();
}

const json::Value* ResponseFields::optional_object(const json::Value* value, std::string_view label) {
  if (err_ || absent_or_null(value)) return nullptr;
  const json::Value& obj = object(value, label);
  // object() lends the static null on failure, so err_ is checked again; returning that address
  // would look like a present object.
  if (err_) return nullptr;
  return &obj;
}

std::vector<std::string> ResponseFields::string_list(const json::Value* value, std::string_view label) {
  std::span<const json::Value> items = values(value, label);
  // The vector is sized up front, so a bad element leaves the rest as empty strings. For
  // ["a","","c"] the result is "a", then "" with the error at "<label>[1]", then a third entry
  // that is never read.
  std::vector<std::string> out(items.size());
  for (std::size_t i = 0; i < items.size() && !err_; ++i) {
    out[i] = text(items[i], std::string(label) + "[" + std::to_string(i) + "]");
  }
  return out;
}

namespace detail {

vorn::Error model_kind_error(std::string_view key, const json::Value& value, std::string_view wanted) {
  // An empty key names the whole value, as decode_model does for a top-level value that is not an
  // object.
  std::string where = key.empty() ? std::string("json value") : "json member \"" + std::string(key) + "\"";
  return vorn::Error(where + ": expected " + std::string(wanted) + ", got " + std::string(kind_name(value.kind())));
}

// Writes the value to text and parses it back, so the result is built from that text alone.
Result<json::Value> round_trip(const json::Value& value) { return json::parse(json::write(value)); }

Status decode_value(const json::Value& value, std::string_view key, std::string& out) {
  // Null leaves out unchanged, so a null member keeps the record's default.
  if (value.is_null()) return ok();
  if (!value.is_string()) return fail(model_kind_error(key, value, "string"));
  out = value.as_string();
  return ok();
}

Status decode_value(const json::Value& value, std::string_view key, std::int64_t& out) {
  if (value.is_null()) return ok();
  if (!value.is_number()) return fail(model_kind_error(key, value, "number"));
  // Only whole numbers that fit in 64 bits pass; the message quotes the number as sent, through
  // number_text.
  auto whole = value.as_int64();
  if (!whole) return fail(vorn::Error("json member \"" + std::string(key) + "\": " + value.number_text() +
                                      " is not a 64-bit whole number"));
  out = *whole;
  return ok();
}

Status decode_value(const json::Value& value, std::string_view key, double& out) {
  if (value.is_null()) return ok();
  if (!value.is_number()) return fail(model_kind_error(key, value, "number"));
  out = value.as_double();
  return ok();
}

Status decode_value(const json::Value& value, std::string_view key, bool& out) {
  if (value.is_null()) return ok();
  if (!value.is_bool()) return fail(model_kind_error(key, value, "boolean"));
  out = value.as_bool();
  return ok();
}

Status decode_value(const json::Value& value, std::string_view, json::Value& out) {
  // Copies a value of any kind, null included, so this overload never fails.
  out = value;
  return ok();
}

}  // namespace detail

Status decode_member(const json::Value& object, std::string_view key, std::string& out) {
  // An absent key returns success and leaves out untouched; the other decode_member overloads
  // follow the same pattern.
  const json::Value* member = object.find(key);
  return member == nullptr ? ok() : detail::decode_value(*member, key, out);
}

Status decode_member(const json::Value& object, std::string_view key, std::int64_t& out) {
  const json::Value* member = object.find(key);
  return member == nullptr ? ok() : detail::decode_value(*member, key, out);
}

Status decode_member(const json::Value& object, std::string_view key, double& out) {
  const json::Value* member = object.find(key);
  return member == nullptr ? ok() : detail::decode_value(*member, key, out);
}

Status decode_member(const json::Value& object, std::string_view key, bool& out) {
  const json::Value* member = object.find(key);
  return member == nullptr ? ok() : detail::decode_value(*member, key, out);
}

Status decode_member(const json::Value& object, std::string_view key, json::Value& out) {
  const json::Value* member = object.find(key);
  return member == nullptr ? ok() : detail::decode_value(*member, key, out);
}

}  // namespace vorn::api
