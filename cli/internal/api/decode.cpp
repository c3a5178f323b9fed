#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "internal/api/transport.hpp"

namespace vorn::api::detail {

namespace {

constexpr std::size_t kChunk = 16384;
constexpr std::size_t kMaxRetryAfter = 128;
constexpr std::string_view kSpace = " \t\r\n";

std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }

// A member that is a string not blank after trimming.
std::optional<std::string> nonblank_string(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || !v->is_string() || trim_space(v->as_string()).empty()) return std::nullopt;
  return v->as_string();
}

vorn::Error invalid_response(std::string message, int status) {
  return make_error(std::move(message), "invalid_response", 1, status);
}

bool all_space(std::string_view s) { return s.find_first_not_of(kSpace) == std::string_view::npos; }

// The first '"' or '\\' in [p, end), or end.
const char* quote_or_backslash(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // The lowest flagged byte of each is a true zero byte (a borrow only flags
    // bytes above one), so the lowest of both is the first match.
    const std::uint64_t found = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh;
    if (found != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(found) : std::countl_zero(found);
      return p + bit / 8;
    }
    p += 8;
  }
  while (p != end && *p != '"' && *p != '\\') ++p;
  return p;
}

// Finds where a top-level object ends as its bytes arrive, in one pass that
// never goes back over a piece: nesting depth and whether it is inside a string
// (and just after a backslash there) are all it keeps. It checks nothing else;
// once the end is known the parser runs once over the whole object and judges
// it. In UTF-8 a quote or backslash byte is never part of a longer character, so
// scanning bytes finds the same end the parser does.
class ObjectEnd {
 public:
  // Feeds the next bytes, the first of them the object's opening brace; the
  // offset in `piece` just after the closing brace once it has come.
  std::optional<std::size_t> feed(std::string_view piece) {
    const char* const begin = piece.data();
    const char* const end = begin + piece.size();
    const char* p = begin;
    while (p != end) {
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
          ++p;
          continue;
        }
        // Strings are most of a reply, and most of them short: eight bytes at a
        // time to the first quote or backslash.
        p = quote_or_backslash(p, end);
        if (p == end) return std::nullopt;
        if (*p++ == '\\') {
          escaped_ = true;
        } else {
          in_string_ = false;
        }
        continue;
      }
      switch (*p++) {
        case '"': in_string_ = true; break;
        case '{':
        case '[': ++depth_; break;
        case '}':
        case ']':
          if (--depth_ == 0) return static_cast<std::size_t>(p - begin);
          break;
        default: break;
      }
    }
    return std::nullopt;
  }

 private:
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

std::string size_text(std::size_t n) {
  if (n % (std::size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n % (std::size_t{1} << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

vorn::Error body_too_large(std::size_t limit) { return network_error("response body exceeds " + size_text(limit)); }

vorn::Error decode_http_error(int status, const std::optional<std::string>& retry_after, io::Reader& body) {
  // Only the first value matters, and only within the first 64 KiB. Reading stops
  // once it is a complete object, or as soon as it cannot become one (an HTML
  // page), so an error reply that is slow to end does not hold the failure back;
  // one that is too long still gives its status.
  io::LimitedReader in(body, kMaxErrorReply);
  std::string buf;
  ObjectEnd scan;
  bool started = false;
  json::Value fields = json::Value::map();
  char chunk[kChunk];
  for (;;) {
    auto n = in.read(chunk);
    if (!n && n.error().is<io::LimitExceeded>()) break;
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view piece(chunk, *n);
    if (!started) {
      auto first = piece.find_first_not_of(kSpace);
      if (first == std::string_view::npos) continue;
      if (piece[first] != '{') break;
      piece.remove_prefix(first);
      started = true;
    }
    auto end = scan.feed(piece);
    buf.append(piece.substr(0, end.value_or(piece.size())));
    if (end) {
      auto v = json::parse(buf);
      if (v && v->is_object()) fields = std::move(*v);
      break;
    }
  }

  Error e;
  const json::Value* detail = fields.find("detail");
  if (detail != nullptr && detail->is_string() && !detail->as_string().empty()) {
    e.message = detail->as_string();
  } else {
    e.message = "http " + std::to_string(status);
  }
  if (auto code = nonblank_string(fields, "code")) {
    e.code = trimmed(*code);
  } else {
    e.code = status == 401 ? "authentication_required" : "api_error";
  }
  if (auto resolution = nonblank_string(fields, "resolution")) {
    e.message += ". ";
    e.message += trim_space(*resolution);
  }
  e.exit_code = 1;
  e.status_code = status;
  if (retry_after) {
    e.retry_after = trimmed(*retry_after);
    if (e.retry_after.size() > kMaxRetryAfter) e.retry_after.resize(kMaxRetryAfter);
  }
  return make_error(std::move(e));
}

Result<json::Value> decode_json_response(io::Reader& body, int status, std::size_t limit) {
  // Decided as the bytes arrive: the first one tells whether an object can follow,
  // and once the object is complete only white space may follow, so junk on a
  // reply that stays open (a long poll) fails at once instead of when the
  // connection ends. The object is parsed once, when its last byte has come; until
  // then the body is read straight into the buffer the parser reads.
  auto invalid = [&] { return fail(invalid_response("server returned invalid JSON", status)); };
  auto non_object = [&] { return fail(invalid_response("server returned non-object JSON", status)); };
  constexpr std::string_view kNull = "null";
  enum class Stage { before, null_word, object, after } stage = Stage::before;
  io::LimitedReader in(body, limit);
  std::string buf;
  ObjectEnd scan;
  std::optional<json::Value> value;
  char chunk[kChunk];
  for (;;) {
    const std::size_t old = buf.size();
    Result<std::size_t> n = std::size_t{0};
    if (stage == Stage::after) {
      n = in.read(chunk);
    } else {
      buf.resize_and_overwrite(old + kChunk, [&](char* data, std::size_t) {
        n = in.read(std::span<char>(data + old, kChunk));
        return old + (n ? *n : 0);
      });
    }
    if (!n) return fail(n.error().is<io::LimitExceeded>() ? body_too_large(limit) : n.error());
    if (*n == 0) break;
    std::string_view piece = stage == Stage::after ? std::string_view(chunk, *n) : std::string_view(buf).substr(old);
    if (stage == Stage::before) {
      auto first = piece.find_first_not_of(kSpace);
      if (first == std::string_view::npos) {
        buf.clear();
        continue;
      }
      buf.erase(0, old + first);
      piece = buf;
      if (piece[0] == 'n') {
        stage = Stage::null_word;
      } else if (piece[0] == '{') {
        stage = Stage::object;
      } else {
        return invalid();
      }
    }
    if (stage == Stage::null_word) {
      // A null is no object whatever follows it; anything else starting with n is no JSON.
      std::string_view word = std::string_view(buf).substr(0, kNull.size());
      if (!kNull.starts_with(word)) return invalid();
      if (word.size() == kNull.size()) return non_object();
      continue;
    }
    if (stage == Stage::object) {
      auto end = scan.feed(piece);
      if (!end) continue;
      const std::size_t object_end = buf.size() - piece.size() + *end;
      auto v = json::parse(std::string_view(buf).substr(0, object_end));
      if (!v || !v->is_object()) return invalid();
      value = std::move(*v);
      piece = std::string_view(buf).substr(object_end);
      stage = Stage::after;
    }
    if (!all_space(piece)) return invalid();
    if (stage == Stage::after) std::string().swap(buf);
  }
  if (!value) return invalid();
  return std::move(*value);
}

}  // namespace vorn::api::detail
