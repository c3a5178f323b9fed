// JSON values, parser and writer.
//
// Our own small module because vorn needs, together, semantics no packaged
// library gives: numbers kept as their literal text (so a 64-bit id survives a
// round trip) yet written back as the shortest float form otherwise; objects that
// are either records (declared member order) or free-form maps (keys written
// sorted byte-wise); repeated member names refusable; a hard nesting limit; the
// first value of a stream decodable with the rest reported; invalid UTF-8 and
// unpaired surrogate escapes decoded as U+FFFD; and a writer whose HTML escaping
// is switchable per call and per value.
//
// Number writing: an integer literal that fits 64 bits is written exactly as the
// integer; every other number is written as its double in the shortest form that
// reads back the same: plain decimal for magnitudes in [1e-6, 1e21), exponent form
// outside (1e+21, 1e-7), so 3.0 is written 3 and 2.50 is written 2.5. A double
// that is NaN or infinite (only a Value(double) can hold one: parsing refuses a
// number beyond the double range) is written as null.
//
// Copying, comparing, writing and destroying recurse over the nesting, so values
// from parse stay as shallow as ParseOptions::max_depth allows.
//
// For readers that must judge a reply on its own text (the operator's events),
// parse_object_members gives one object's members with the exact text of each
// value, compact() squeezes such a text, and Value::raw carries it back out
// through the writer unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"

namespace vorn::json {

enum class Kind { Null, Bool, Number, String, Array, Object, Raw };

class Value;

struct Member;

namespace detail {
class Parser;
class Writer;
}  // namespace detail

class Value {
 public:
  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Value(I i) : Value(static_cast<std::int64_t>(i), 0) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Value(I i) : Value(static_cast<std::uint64_t>(i), 0u) {}
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);

  // A number held as its literal text, which must be a valid JSON number within
  // the double range; anything else gives null.
  static Value number_text(std::string literal);
  static Value array(std::vector<Value> items = {});
  // An object written with its members in the order they were set.
  static Value record();
  static Value record(std::initializer_list<std::pair<std::string_view, Value>> members);
  // An object written with its keys sorted byte-wise (a free-form map). Parsed objects are maps.
  static Value map();
  static Value map(std::initializer_list<std::pair<std::string_view, Value>> members);
  // A JSON text that the writer copies as it is: neither HTML escaping nor
  // indentation reaches into it. The text must be exactly one JSON value in valid
  // UTF-8 (white space around it is dropped); anything else gives null. No
  // accessor looks inside: its kind is Raw, and it equals only a raw value of the
  // same text.
  static Value raw(std::string_view text);

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_raw() const { return kind_ == Kind::Raw; }

  // Accessors of the wrong kind return false, 0, "" or an empty list. The mutable
  // items() and members() turn a null into an empty array or record; on any other
  // wrong kind they return a scratch list whose changes are lost.
  bool as_bool() const;
  double as_double() const;
  // The exact integer when the number is a whole number that fits int64.
  std::optional<std::int64_t> as_int64() const;
  // The number's literal text (as parsed, or as it would be written).
  std::string number_text() const;
  const std::string& as_string() const;

  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  void push(Value v);  // makes a null into an array first; ignored on other kinds

  const std::vector<Member>& members() const;
  std::vector<Member>& members();
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the member with that key or appends it; makes a null into a record
  // first. On other kinds nothing is stored and the result is a scratch value.
  Value& set(std::string_view key, Value v);
  bool erase(std::string_view key);
  bool sorted_keys() const;
  void set_sorted_keys(bool sorted);
  // Writes this value (member names and everything nested in it included) with
  // "<", ">" and "&" escaped whatever the writer's own switch says, so one
  // object can go out escaped inside a record that is not. Kept by copies;
  // ignored by comparison.
  bool escape_html() const { return escape_html_; }
  void set_escape_html(bool escape) { escape_html_ = escape; }

  std::size_t size() const;  // items or members; 0 for scalars

  // Structural equality; numbers compare by value (two 64-bit integer literals
  // exactly, otherwise as doubles), objects by members regardless of order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class detail::Parser;
  friend class detail::Writer;
  Value(std::int64_t i, int);
  Value(std::uint64_t u, unsigned);

  struct Object;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  // A number whose literal is an integer that fits int64 or uint64: written as is.
  bool integral_ = false;
  bool escape_html_ = false;
  double number_ = 0;
  std::string text_;  // string value, number literal (empty for a Value(double)) or raw text
  std::unique_ptr<std::vector<Value>> items_;
  std::unique_ptr<Object> object_;
};

struct Member {
  std::string key;
  Value value;
};

struct ParseOptions {
  // Otherwise the last of repeated member names wins.
  bool reject_duplicate_keys = false;
  // Deeper nesting of arrays and objects fails instead of recursing further.
  std::size_t max_depth = 1000;
};

// Parses exactly one value, with optional white space around it. Parsed objects
// are maps; strings have invalid UTF-8 and unpaired surrogate escapes as U+FFFD.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// A string that parse_lending left in the text: the member's name and the bytes
// written between the string's quotes, a view into the parsed text. The bytes
// were checked as parse checks a string, so they decode without failure.
struct LentString {
  std::string name;
  std::string_view literal;
  // Neither escapes nor bytes above 0x7f: the literal is its own decoded text,
  // and also its own JSON form when "<", ">" and "&" need no escaping.
  bool plain = false;
};

// As parse, except that where the text is an object, the string values of the
// named members are checked but not decoded: each stands in the value as an
// empty string and is appended to `lent` (cleared first) as its literal, in
// member order. Of repeated names only the one the value keeps is lent. For
// readers of long texts that go out as they came: a frame's output chunk is read
// from the line it arrived in rather than copied into the value.
Result<Value> parse_lending(std::string_view text, std::span<const std::string_view> names,
                            std::vector<LentString>& lent, const ParseOptions& options = {});

// The decoded text of a lent string, a piece at a time, so a long one needs no
// buffer of its size: each next() appends whole characters until `out` has grown
// by at least `max` bytes or the text is done (max 0 counts as 1), and is false
// once nothing is left. The pieces together are what parse would have decoded.
class LentDecoder {
 public:
  explicit LentDecoder(std::string_view literal) : rest_(literal) {}
  bool next(std::string& out, std::size_t max);

 private:
  std::string_view rest_;
};

// The member, or a null value when there is none (or the value is no object), so
// a reader of a missing field reports that field rather than its absence.
const Value& member_or_null(const Value& object, std::string_view key);

// Parses the first value of a stream; `consumed` is the offset just after it, so
// the caller can tell what follows.
struct Prefix {
  Value value;
  std::size_t consumed = 0;
};
Result<Prefix> parse_prefix(std::string_view text, const ParseOptions& options = {});

// One object read as its members in text order: each name decoded, each value as
// the exact bytes it was written with (without the white space around it). The
// whole text must be valid UTF-8 and exactly one object with nothing but white
// space after it, and no two names may be equal once decoded ("a" and "\u0061"
// are). Values are parsed to find their end, under options.max_depth counting
// the object itself; repeated names inside them follow the options.
struct RawMember {
  std::string name;
  std::string value;
};
Result<std::vector<RawMember>> parse_object_members(std::string_view text, const ParseOptions& options = {});

// The text without white space outside strings; every other byte is kept. Meant
// for text that parses: it is not checked.
std::string compact(std::string_view text);

// Whether the bytes are well-formed UTF-8: no overlong forms, surrogates or code
// points beyond U+10FFFF.
bool valid_utf8(std::string_view text);
// The length of the character at the start of the text: its UTF-8 sequence when
// that is well-formed, else 1 (a bad byte counts alone, as the parser reads it);
// 0 for an empty text.
std::size_t utf8_sequence_length(std::string_view text);

struct WriteOptions {
  // Write "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool escape_html = false;
  // 0: compact; otherwise the blanks per nesting level ("key": value, one member per line).
  int indent = 0;
};

std::string write(const Value& value, const WriteOptions& options = {});
void write_to(std::string& out, const Value& value, const WriteOptions& options = {});
// Appends s as a quoted JSON string.
void write_string(std::string& out, std::string_view s, bool escape_html = false);
// The same without the quotes, for a string written in pieces: split between
// characters, the pieces give what the whole would.
void write_string_body(std::string& out, std::string_view s, bool escape_html = false);
// The shortest text of d as the writer puts it; "null" for NaN and infinities.
std::string format_number(double d);

}  // namespace vorn::json
