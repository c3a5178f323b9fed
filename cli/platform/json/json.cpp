#include "platform/json/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numeric>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorn::json {

struct Value::Object {
  std::vector<Member> members;
  bool sorted = false;
};

namespace {

// Built by the compiler, so no start-up code writes their pages. clang (the
// fuzz builds) cannot evaluate libstdc++ 12's string constructor at compile
// time; g++, which builds the program, can.
#if defined(__clang__)
const std::string kEmptyString;
#else
constinit const std::string kEmptyString;
#endif
constinit const std::vector<Value> kNoItems;
constinit const std::vector<Member> kNoMembers;
constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at s (storing its code point), or 0.
// Like Go's decoder, an invalid sequence counts as one bad byte, so each byte of
// a truncated or overlong sequence becomes its own U+FFFD.
std::size_t decode_utf8(const char* s, const char* end, char32_t& cp) {
  auto c = static_cast<unsigned char>(*s);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;       // overlong
    if (c == 0xED) hi = 0x9F;       // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;       // overlong
    if (c == 0xF4) hi = 0x8F;       // beyond U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - s) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return 0;
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The first byte from p on that a string literal cannot hold as it is: a quote,
// a backslash, a control byte or one above 0x7f. Output chunks are long plain
// runs, and this loop is most of their reading.
const char* skip_plain_narrow(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Signed bytes: one above 0x7f is negative, so "below a blank" takes it too.
  auto special = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                        _mm_cmplt_epi8(v, space));
  };
  while (end - p >= 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(special(p), special(p + 16)),
                                     _mm_or_si128(special(p + 32), special(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    if (int mask = _mm_movemask_epi8(special(p)); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  // Eight bytes at a time while none of them needs a look.
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // A byte of 0 in quote or backslash, a byte below 0x20, or a byte with its
    // high bit set (the last one also covers what the subtractions borrow).
    const std::uint64_t special =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w;
    if ((special & kHigh) != 0) break;
    p += 8;
  }
#endif
  while (p != end) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return p;
}

#if defined(__x86_64__)
// The same thirty-two bytes at a time, where the processor has the instructions.
__attribute__((target("avx2"))) const char* skip_plain_wide(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i special = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                                            _mm256_cmpgt_epi8(space, v));
    if (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special)); mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return skip_plain_narrow(p, end);
}
#endif

const char* skip_plain(const char* p, const char* end) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide && end - p >= 64) return skip_plain_wide(p, end);
#endif
  return skip_plain_narrow(p, end);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as the error texts show it: 'x', '\n', '\x01', and a byte from 0x80 up
// as the Latin-1 character of that number, the way the service's messages read.
std::string quote_char(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  std::string s = "'";
  if (c >= 0x20 && c < 0x7F) {
    s += static_cast<char>(c);
  } else if (c < 0x80) {
    s += "\\x";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  } else if (c >= 0xA1 && c != 0xAD) {
    append_utf8(s, c);
  } else {
    s += "\\u00";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  return s + "'";
}

// The magnitude of an unsigned integer literal, when it fits 64 bits.
std::optional<std::uint64_t> magnitude(std::string_view digits) {
  std::uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return u;
}

// Whether an out-of-range literal is too large (rather than too small) for a
// double: its leading significant digit stands at or above the units.
bool overflows(std::string_view lit) {
  std::size_t i = lit[0] == '-' ? 1 : 0;
  long long mag = 0;
  std::size_t int_start = i;
  while (i < lit.size() && is_digit(lit[i])) ++i;
  if (lit[int_start] != '0') {
    mag = static_cast<long long>(i - int_start) - 1;
  } else {
    if (i < lit.size() && lit[i] == '.') ++i;
    mag = -1;
    while (i < lit.size() && lit[i] == '0') ++i, --mag;
  }
  std::size_t e = lit.find_first_of("eE");
  if (e != std::string_view::npos) {
    bool neg = lit[e + 1] == '-';
    long long exp = 0;
    for (std::size_t j = e + 1; j < lit.size(); ++j) {
      if (is_digit(lit[j]) && exp < 1'000'000'000) exp = exp * 10 + (lit[j] - '0');
    }
    mag += neg ? -exp : exp;
  }
  return mag >= 0;
}

}  // namespace

// ---- Value ----

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(bool b) : kind_(Kind::Bool), bool_(b) {}
Value::Value(double d) : kind_(Kind::Number), number_(d) {}
Value::Value(std::string s) : kind_(Kind::String), text_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::String), text_(s) {}
Value::Value(const char* s) : kind_(Kind::String), text_(s ? s : "") {}
Value::Value(std::int64_t i, int)
    : kind_(Kind::Number), integral_(true), number_(static_cast<double>(i)), text_(std::to_string(i)) {}
Value::Value(std::uint64_t u, unsigned)
    : kind_(Kind::Number), integral_(true), number_(static_cast<double>(u)), text_(std::to_string(u)) {}

Value Value::number_text(std::string literal) {
  auto parsed = parse(literal);
  if (!parsed || !parsed->is_number()) return Value();
  return std::move(*parsed);
}

Value Value::raw(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!valid_utf8(text) || !parse(text)) return Value();
  Value v;
  v.kind_ = Kind::Raw;
  v.text_ = text;
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::make_unique<std::vector<Value>>(std::move(items));
  return v;
}

Value Value::record() {
  Value v;
  v.kind_ = Kind::Object;
  v.object_ = std::make_unique<Object>();
  return v;
}

Value Value::record(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = record();
  for (const auto& [key, value] : members) v.set(key, value);
  return v;
}

Value Value::map() {
  Value v = record();
  v.object_->sorted = true;
  return v;
}

Value Value::map(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = record(members);
  v.object_->sorted = true;
  return v;
}

Value::Value(const Value& o)
    : kind_(o.kind_),
      bool_(o.bool_),
      integral_(o.integral_),
      escape_html_(o.escape_html_),
      number_(o.number_),
      text_(o.text_),
      items_(o.items_ ? std::make_unique<std::vector<Value>>(*o.items_) : nullptr),
      object_(o.object_ ? std::make_unique<Object>(*o.object_) : nullptr) {}

Value::Value(Value&& o) noexcept
    : kind_(std::exchange(o.kind_, Kind::Null)),
      bool_(std::exchange(o.bool_, false)),
      integral_(std::exchange(o.integral_, false)),
      escape_html_(std::exchange(o.escape_html_, false)),
      number_(std::exchange(o.number_, 0)),
      text_(std::move(o.text_)),
      items_(std::move(o.items_)),
      object_(std::move(o.object_)) {
  o.text_.clear();
}

// Both assignments build the new state before the old is dropped, so assigning a
// value its own child (v = v.items()[0]) is safe.
Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this == &o) return *this;
  Value tmp(std::move(o));
  std::swap(kind_, tmp.kind_);
  std::swap(bool_, tmp.bool_);
  std::swap(integral_, tmp.integral_);
  std::swap(escape_html_, tmp.escape_html_);
  std::swap(number_, tmp.number_);
  text_.swap(tmp.text_);
  items_.swap(tmp.items_);
  object_.swap(tmp.object_);
  return *this;
}

Value::~Value() = default;

bool Value::as_bool() const { return kind_ == Kind::Bool && bool_; }

double Value::as_double() const { return kind_ == Kind::Number ? number_ : 0; }

std::optional<std::int64_t> Value::as_int64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  if (integral_) {
    std::int64_t i = 0;
    auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), i);
    if (ec == std::errc() && ptr == text_.data() + text_.size()) return i;
    return std::nullopt;  // a uint64 beyond int64
  }
  double d = number_;
  if (std::isfinite(d) && d == std::trunc(d) && d >= -0x1p63 && d < 0x1p63) return static_cast<std::int64_t>(d);
  return std::nullopt;
}

std::string Value::number_text() const {
  if (kind_ != Kind::Number) return {};
  return text_.empty() ? format_number(number_) : text_;
}

const std::string& Value::as_string() const { return kind_ == Kind::String ? text_ : kEmptyString; }

const std::vector<Value>& Value::items() const { return kind_ == Kind::Array ? *items_ : kNoItems; }

std::vector<Value>& Value::items() {
  if (kind_ == Kind::Null) *this = array();
  if (kind_ == Kind::Array) return *items_;
  thread_local std::vector<Value> scratch;
  scratch.clear();
  return scratch;
}

void Value::push(Value v) {
  if (kind_ == Kind::Null) *this = array();
  if (kind_ == Kind::Array) items_->push_back(std::move(v));
}

const std::vector<Member>& Value::members() const { return kind_ == Kind::Object ? object_->members : kNoMembers; }

std::vector<Member>& Value::members() {
  if (kind_ == Kind::Null) *this = record();
  if (kind_ == Kind::Object) return object_->members;
  thread_local std::vector<Member> scratch;
  scratch.clear();
  return scratch;
}

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return kind_ == Kind::Object ? const_cast<Value*>(std::as_const(*this).find(key)) : nullptr;
}

Value& Value::set(std::string_view key, Value v) {
  if (kind_ == Kind::Null) *this = record();
  if (kind_ != Kind::Object) {
    thread_local Value scratch;
    return scratch = std::move(v);
  }
  if (Value* existing = find(key)) return *existing = std::move(v);
  return object_->members.emplace_back(Member{std::string(key), std::move(v)}).value;
}

bool Value::erase(std::string_view key) {
  if (kind_ != Kind::Object) return false;
  return std::erase_if(object_->members, [&](const Member& m) { return m.key == key; }) > 0;
}

bool Value::sorted_keys() const { return kind_ == Kind::Object && object_->sorted; }

void Value::set_sorted_keys(bool sorted) {
  if (kind_ == Kind::Object) object_->sorted = sorted;
}

std::size_t Value::size() const {
  if (kind_ == Kind::Array) return items_->size();
  if (kind_ == Kind::Object) return object_->members.size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.bool_ == b.bool_;
    case Kind::String:
    case Kind::Raw: return a.text_ == b.text_;
    case Kind::Number: {
      if (!a.integral_ || !b.integral_) return a.number_ == b.number_;
      bool a_neg = a.text_[0] == '-', b_neg = b.text_[0] == '-';
      auto a_mag = magnitude(std::string_view(a.text_).substr(a_neg));
      auto b_mag = magnitude(std::string_view(b.text_).substr(b_neg));
      return a_mag == b_mag && (a_neg == b_neg || *a_mag == 0);
    }
    case Kind::Array: return *a.items_ == *b.items_;
    case Kind::Object: {
      if (a.size() != b.size()) return false;
      return std::ranges::all_of(a.object_->members, [&](const Member& m) {
        const Value* other = b.find(m.key);
        return other && *other == m.value;
      });
    }
  }
  return false;
}

// ---- Parser ----

namespace detail {

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : begin_(text.data()), p_(begin_), end_(begin_ + text.size()), options_(options) {}

  bool value(Value& out, std::size_t depth) {
    skip_space();
    if (p_ == end_) return eof();
    switch (*p_) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case 't': return literal("true", Value(true), out);
      case 'f': return literal("false", Value(false), out);
      case 'n': return literal("null", Value(), out);
      default:
        if (*p_ == '-' || is_digit(*p_)) return number(out);
        return invalid("looking for beginning of value");
    }
  }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // The members of an object whose "{" was just passed, through its "}": each
  // name, then `read_value(name)` at its value.
  template <class ReadValue>
  bool members(ReadValue&& read_value) {
    skip_space();
    if (p_ == end_) return eof();
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (*p_ != '"') return invalid("looking for beginning of object key string");
      std::string name;
      if (!string(name)) return false;
      skip_space();
      if (p_ == end_) return eof();
      if (*p_ != ':') return invalid("after object key");
      ++p_;
      if (!read_value(std::move(name))) return false;
      skip_space();
      if (p_ == end_) return eof();
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return invalid("after object key:value pair");
      ++p_;
      skip_space();
      if (p_ == end_) return eof();
    }
  }

  // The members of the one object at the start, each value's text as it stands;
  // the caller checks what follows.
  bool raw_object(std::vector<RawMember>& out) {
    skip_space();
    if (p_ == end_) return eof();
    if (*p_ != '{') return invalid("looking for beginning of object");
    if (!enter(0)) return false;
    ++p_;
    bool read = members([&](std::string name) {
      skip_space();
      const char* start = p_;
      Value scratch;
      if (!value(scratch, 1)) return false;
      out.push_back(RawMember{std::move(name), std::string(start, p_)});
      return true;
    });
    if (!read) return false;
    // Sorted rather than hashed: no input can make this slower than n log n.
    std::vector<std::string_view> names;
    names.reserve(out.size());
    for (const RawMember& m : out) names.emplace_back(m.name);
    std::ranges::sort(names);
    auto repeat = std::ranges::adjacent_find(names);
    if (repeat != names.end()) {
      error_ = "duplicate member name ";
      write_string(error_, *repeat);
      return false;
    }
    return true;
  }
  bool at_end() const { return p_ == end_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::string& error() { return error_; }

  bool invalid(std::string_view context) {
    error_ = "invalid character " + quote_char(static_cast<unsigned char>(*p_)) + " " + std::string(context);
    return false;
  }

 private:
  bool eof() {
    error_ = "unexpected end of JSON input";
    return false;
  }

  bool enter(std::size_t depth) {
    if (depth < options_.max_depth) return true;
    error_ = "exceeded max depth";
    return false;
  }

  bool literal(std::string_view word, Value v, Value& out) {
    for (char c : word) {
      if (p_ == end_) return eof();
      if (*p_ != c) return invalid("in literal " + std::string(word) + " (expecting '" + c + "')");
      ++p_;
    }
    out = std::move(v);
    return true;
  }

  bool number(Value& out) {
    const char* start = p_;
    bool integral = true;
    if (*p_ == '-' && ++p_ == end_) return eof();
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      skip_digits();
    } else {
      return invalid("in numeric literal");
    }
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      if (++p_ == end_) return eof();
      if (!is_digit(*p_)) return invalid("after decimal point in numeric literal");
      skip_digits();
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      if (++p_ == end_) return eof();
      if ((*p_ == '+' || *p_ == '-') && ++p_ == end_) return eof();
      if (!is_digit(*p_)) return invalid("in exponent of numeric literal");
      skip_digits();
    }
    std::string_view lit(start, static_cast<std::size_t>(p_ - start));
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(lit)) {
        error_ = "number " + std::string(lit) + " is out of range";
        return false;
      }
      d = *start == '-' ? -0.0 : 0.0;  // too small: rounds to zero
    }
    out = Value(d);
    out.text_ = lit;
    if (integral) {
      std::int64_t i = 0;
      auto r = std::from_chars(start, p_, i);
      out.integral_ = (r.ec == std::errc() && r.ptr == p_) || (*start != '-' && magnitude(lit));
    }
    return true;
  }

  void skip_digits() {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      p_ = skip_plain(p_, end_);
      out.append(run, p_);
      if (p_ == end_) return eof();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return invalid("in string literal");
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      non_ascii(out);
    }
  }

  // The string at p_ checked as string() checks it, without decoding it: its
  // bytes between the quotes, and whether they are plain.
  bool string_literal(std::string_view& literal, bool& plain) {
    const char* start = ++p_;
    plain = true;
    std::string scratch;
    for (;;) {
      p_ = skip_plain(p_, end_);
      if (p_ == end_) return eof();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        literal = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return invalid("in string literal");
      plain = false;
      if (c == '\\') {
        scratch.clear();
        if (!escape(scratch)) return false;
      } else {
        ++p_;  // decoding takes any byte above 0x7f, as a character or as U+FFFD
      }
    }
  }

 public:
  // Decodes a literal that string_literal accepted (the parser's whole text)
  // until `out` reaches `stop` bytes or the text ends.
  void decode_literal(std::string& out, std::size_t stop) {
    while (p_ != end_ && out.size() < stop) {
      const char* run = p_;
      p_ = skip_plain(p_, p_ + std::min<std::size_t>(static_cast<std::size_t>(end_ - p_), stop - out.size()));
      out.append(run, p_);
      if (p_ == end_ || out.size() >= stop) return;
      if (*p_ == '\\') {
        escape(out);
      } else {
        non_ascii(out);
      }
    }
  }

  // Lends the string values of these names when the value parsed is an object.
  void lend(std::span<const std::string_view> names, std::vector<LentString>* lent) {
    lend_names_ = names;
    lent_ = lent;
  }

 private:
  // A byte above 0x7f at p_: its character when it starts a valid one, else U+FFFD.
  void non_ascii(std::string& out) {
    char32_t cp = 0;
    if (std::size_t n = decode_utf8(p_, end_, cp)) {
      out.append(p_, n);
      p_ += n;
    } else {
      out += kReplacement;
      ++p_;
    }
  }

  bool escape(std::string& out) {
    if (++p_ == end_) return eof();
    char c = *p_;
    switch (c) {
      case '"': case '\\': case '/': out += c; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        ++p_;
        char32_t r = 0;
        if (!hex4(r)) return false;
        if (r >= 0xD800 && r <= 0xDFFF) {
          // Only a high surrogate directly followed by an escaped low one makes a
          // character; anything else leaves this one unpaired.
          char32_t low = 0;
          if (r < 0xDC00 && low_surrogate_follows(low)) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            p_ += 6;
          } else {
            r = 0xFFFD;
          }
        }
        append_utf8(out, r);
        return true;
      }
      default: return invalid("in string escape code");
    }
    ++p_;
    return true;
  }

  bool hex4(char32_t& r) {
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return eof();
      int h = hex_value(*p_);
      if (h < 0) return invalid("in \\u hexadecimal character escape");
      r = (r << 4) | static_cast<char32_t>(h);
    }
    return true;
  }

  bool low_surrogate_follows(char32_t& low) const {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    low = 0;
    for (int i = 2; i < 6; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) return false;
      low = (low << 4) | static_cast<char32_t>(h);
    }
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  bool array(Value& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    const std::size_t first = items_.size();
    skip_space();
    if (p_ == end_) return eof();
    if (*p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        Value item;
        if (!value(item, depth + 1)) return false;
        items_.push_back(std::move(item));
        skip_space();
        if (p_ == end_) return eof();
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (*p_ != ',') return invalid("after array element");
        ++p_;
      }
    }
    out = Value::array(take(items_, first));
    return true;
  }

  bool object(Value& out, std::size_t depth) {
    if (!enter(depth)) return false;
    ++p_;
    const std::size_t first = members_.size();
    const bool lending = depth == 0 && lent_ != nullptr;
    std::vector<LentString> literals;
    bool complete = members([&](std::string name) {
      if (lending && std::ranges::find(lend_names_, name) != lend_names_.end()) {
        skip_space();
        if (p_ != end_ && *p_ == '"') {
          LentString& l = literals.emplace_back();
          if (!string_literal(l.literal, l.plain)) return false;
          // An empty string marked as standing for literal number i; only the
          // markers the merge below keeps are lent.
          Value marker(std::string{});
          marker.integral_ = true;
          marker.number_ = static_cast<double>(literals.size() - 1);
          members_.push_back(Member{std::move(name), std::move(marker)});
          return true;
        }
      }
      Value v;
      if (!value(v, depth + 1)) return false;
      members_.push_back(Member{std::move(name), std::move(v)});
      return true;
    });
    if (!complete) return false;
    std::vector<Member> read = take(members_, first);
    if (!merge_repeated(read)) return false;
    if (lending) {
      lent_->clear();
      for (Member& m : read) {
        if (!m.value.is_string() || !m.value.integral_) continue;
        LentString& l = literals[static_cast<std::size_t>(m.value.number_)];
        l.name = m.key;
        lent_->push_back(std::move(l));
        m.value.integral_ = false;
        m.value.number_ = 0;
      }
    }
    out = Value::map();
    out.object_->members = std::move(read);
    return true;
  }

  // Repeated names either fail (naming the first repeat in the text) or keep the
  // last value at the place of the first, as decoding into a map does.
  bool merge_repeated(std::vector<Member>& members) {
    if (members.size() < 2) return true;
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), 0);
    std::ranges::stable_sort(order, {}, [&](std::size_t i) -> const std::string& { return members[i].key; });
    std::vector<bool> gone(members.size());
    std::size_t first_repeat = members.size();
    for (std::size_t i = 1, run = 0; i < order.size(); ++i) {
      if (members[order[i]].key != members[order[run]].key) {
        run = i;
        continue;
      }
      first_repeat = std::min(first_repeat, order[i]);
      members[order[run]].value = std::move(members[order[i]].value);
      gone[order[i]] = true;
    }
    if (first_repeat == members.size()) return true;
    if (options_.reject_duplicate_keys) {
      error_ = "duplicate member name ";
      write_string(error_, members[first_repeat].key);
      return false;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (gone[i]) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.resize(kept);
    return true;
  }

  // The elements of an array or object still being read gather on a stack shared
  // by every level and leave it in one list of exactly their number, so a parsed
  // tree holds no spare capacity (a reply of many small records is mostly such
  // lists) and no list is regrown while it is read.
  template <class T>
  static std::vector<T> take(std::vector<T>& stack, std::size_t first) {
    auto from = stack.begin() + static_cast<std::ptrdiff_t>(first);
    std::vector<T> list(std::make_move_iterator(from), std::make_move_iterator(stack.end()));
    stack.erase(from, stack.end());
    return list;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const ParseOptions& options_;
  std::string error_;
  std::span<const std::string_view> lend_names_;
  std::vector<LentString>* lent_ = nullptr;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

}  // namespace detail

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  detail::Parser parser(text, options);
  Value v;
  if (!parser.value(v, 0)) return fail(std::move(parser.error()));
  parser.skip_space();
  if (!parser.at_end()) {
    parser.invalid("after top-level value");
    return fail(std::move(parser.error()));
  }
  return v;
}

Result<Value> parse_lending(std::string_view text, std::span<const std::string_view> names,
                            std::vector<LentString>& lent, const ParseOptions& options) {
  lent.clear();
  detail::Parser parser(text, options);
  parser.lend(names, &lent);
  Value v;
  bool parsed = parser.value(v, 0);
  if (parsed) {
    parser.skip_space();
    if (!parser.at_end()) parsed = parser.invalid("after top-level value");
  }
  if (!parsed) {
    lent.clear();
    return fail(std::move(parser.error()));
  }
  return v;
}

bool LentDecoder::next(std::string& out, std::size_t max) {
  if (rest_.empty()) return false;
  static const ParseOptions kOptions;
  detail::Parser parser(rest_, kOptions);
  parser.decode_literal(out, out.size() + std::max<std::size_t>(max, 1));
  rest_.remove_prefix(parser.offset());
  return true;
}

Result<Prefix> parse_prefix(std::string_view text, const ParseOptions& options) {
  detail::Parser parser(text, options);
  Prefix prefix;
  if (!parser.value(prefix.value, 0)) return fail(std::move(parser.error()));
  prefix.consumed = parser.offset();
  return prefix;
}

Result<std::vector<RawMember>> parse_object_members(std::string_view text, const ParseOptions& options) {
  if (!valid_utf8(text)) return fail("invalid UTF-8 in JSON input");
  detail::Parser parser(text, options);
  std::vector<RawMember> members;
  if (!parser.raw_object(members)) return fail(std::move(parser.error()));
  parser.skip_space();
  if (!parser.at_end()) {
    parser.invalid("after top-level value");
    return fail(std::move(parser.error()));
  }
  return members;
}

std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (is_space(c)) continue;
    out += c;
    if (c == '"') in_string = true;
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    // Plain ASCII eight bytes at a time: the common case by far.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = decode_utf8(p, end, cp);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  char32_t cp = 0;
  std::size_t n = decode_utf8(text.data(), text.data() + text.size(), cp);
  return n == 0 ? 1 : n;
}

// ---- Writer ----

namespace detail {

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options)
      : out_(out), html_(options.escape_html), indent_(static_cast<std::size_t>(std::max(options.indent, 0))) {}

  void value(const Value& v, std::size_t level) {
    if (v.escape_html_ && !html_) {
      html_ = true;
      value(v, level);
      html_ = false;
      return;
    }
    switch (v.kind()) {
      case Kind::Null: out_ += "null"; break;
      case Kind::Bool: out_ += v.as_bool() ? "true" : "false"; break;
      case Kind::Number: number(v); break;
      case Kind::String: write_string(out_, v.as_string(), html_); break;
      case Kind::Array: array(v.items(), level); break;
      case Kind::Object: object(v, level); break;
      case Kind::Raw: out_ += v.text_; break;
    }
  }

 private:
  void number(const Value& v) {
    if (v.integral_) {
      out_ += v.text_;
    } else {
      out_ += format_number(v.number_);
    }
  }

  void newline(std::size_t level) {
    if (indent_ == 0) return;
    out_ += '\n';
    out_.append(level * indent_, ' ');
  }

  void array(const std::vector<Value>& items, std::size_t level) {
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      newline(level + 1);
      value(items[i], level + 1);
    }
    if (!items.empty()) newline(level);
    out_ += ']';
  }

  void object(const Value& v, std::size_t level) {
    // A record of a reply has a few dozen members at most: their order is found
    // on the stack, by a stable insertion sort, so writing a list of many records
    // allocates nothing per record.
    constexpr std::size_t kSmall = 32;
    std::array<const Member*, kSmall> small;
    std::vector<const Member*> large;
    std::span<const Member*> members;
    if (v.size() <= kSmall) {
      members = std::span<const Member*>(small.data(), v.size());
    } else {
      large.resize(v.size());
      members = large;
    }
    for (std::size_t i = 0; i < v.size(); ++i) members[i] = &v.members()[i];
    auto key = [](const Member* m) -> const std::string& { return m->key; };
    if (v.sorted_keys() && v.size() <= kSmall) {
      for (std::size_t i = 1; i < members.size(); ++i) {
        const Member* m = members[i];
        std::size_t j = i;
        for (; j > 0 && m->key < members[j - 1]->key; --j) members[j] = members[j - 1];
        members[j] = m;
      }
    } else if (v.sorted_keys()) {
      std::ranges::stable_sort(members, {}, key);
    }
    out_ += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out_ += ',';
      newline(level + 1);
      write_string(out_, members[i]->key, html_);
      out_ += indent_ ? ": " : ":";
      value(members[i]->value, level + 1);
    }
    if (!members.empty()) newline(level);
    out_ += '}';
  }

  std::string& out_;
  bool html_;
  std::size_t indent_;
};

}  // namespace detail

std::string write(const Value& value, const WriteOptions& options) {
  std::string out;
  write_to(out, value, options);
  return out;
}

void write_to(std::string& out, const Value& value, const WriteOptions& options) {
  detail::Writer(out, options).value(value, 0);
}

namespace {

// Whether none of the eight bytes at p needs a look of its own: no quote,
// backslash, control, byte above 0x7f or, when they are escaped, "<", ">" and
// "&". It may say no for a plain word (what a subtraction borrows), never yes
// for one that is not.
bool plain_word(const char* p, bool escape_html) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  auto has = [w](char c) {
    const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x;
  };
  std::uint64_t special = has('"') | has('\\') | (w - kOnes * 0x20) | w;
  if (escape_html) special |= has('<') | has('>') | has('&');
  return (special & kHigh) == 0;
}

}  // namespace

void write_string(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  write_string_body(out, s, escape_html);
  out += '"';
}

void write_string_body(std::string& out, std::string_view s, bool escape_html) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
  auto escape = [&](const char* at, std::size_t len, std::string_view with) {
    out.append(run, at);
    out += with;
    run = at + len;
  };
  while (p != end) {
    // Long plain runs (the output frames of a stream) pass a word at a time;
    // the word that stops them goes byte by byte.
    while (end - p >= 8 && plain_word(p, escape_html)) p += 8;
    const char* word_end = p + std::min<std::ptrdiff_t>(8, end - p);
    while (p < word_end) {
      auto c = static_cast<unsigned char>(*p);
      if (c < 0x80) {
        if (c >= 0x20 && c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'))) {
          ++p;
          continue;
        }
        switch (c) {
          case '"': escape(p, 1, "\\\""); break;
          case '\\': escape(p, 1, "\\\\"); break;
          case '\n': escape(p, 1, "\\n"); break;
          case '\r': escape(p, 1, "\\r"); break;
          case '\t': escape(p, 1, "\\t"); break;
          case '\b': escape(p, 1, "\\b"); break;
          case '\f': escape(p, 1, "\\f"); break;
          default: {
            const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            escape(p, 1, std::string_view(u, sizeof u));
          }
        }
        ++p;
        continue;
      }
      char32_t cp = 0;
      std::size_t n = decode_utf8(p, end, cp);
      if (n == 0) {
        escape(p, 1, "\\ufffd");
        n = 1;
      } else if (cp == 0x2028) {
        escape(p, n, "\\u2028");
      } else if (cp == 0x2029) {
        escape(p, n, "\\u2029");
      }
      p += n;
    }
  }
  out.append(run, end);
}

std::string format_number(double d) {
  if (!std::isfinite(d)) return "null";
  // The shortest digits that read back as d, as "-d.ddde+XX".
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s(sci);
    // The exponent comes padded to two digits; a negative one loses its zero (1e-07 → 1e-7).
    std::size_t n = s.size();
    if (s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // Plain form from the same digits, padded with zeros: 1e20 is written with
  // twenty zeros and 2^64 as 18446744073709552000, not its exact expansion.
  std::string s;
  if (sci[0] == '-') {
    s += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits(1, sci[0]);
  if (e_at > 1) digits.append(sci.substr(2, e_at - 2));
  int exp = 0;
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exp);
  if (exp < 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-exp - 1), '0');
    s += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    s += digits;
    s.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    s.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    s += '.';
    s.append(digits, static_cast<std::size_t>(exp) + 1);
  }
  return s;
}

const Value& member_or_null(const Value& object, std::string_view key) {
  static const Value null;
  const Value* v = object.is_object() ? object.find(key) : nullptr;
  return v == nullptr ? null : *v;
}

}  // namespace vorn::json
