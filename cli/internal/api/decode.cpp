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

}  // namespace

vorn::Error decode_http_error(int status, const std::optional<std::string>& retry_after, io::Reader& body) {
  // Only the first value matters. Reading stops once it is a complete object, or as
  // soon as it cannot become one (an HTML page), so an error reply that is slow to
  // end does not hold the failure back.
  std::string buf;
  std::optional<json::Value> fields;
  char chunk[kChunk];
  for (;;) {
    auto n = body.read(chunk);
    if (!n) return n.error();
    if (*n == 0) break;
    buf.append(chunk, *n);
    auto first = buf.find_first_not_of(kSpace);
    if (first == std::string::npos) continue;
    if (buf[first] != '{') break;
    if (std::memchr(chunk, '}', *n) != nullptr) {
      auto p = json::parse_prefix(buf);
      if (p && p->value.is_object()) {
        fields = std::move(p->value);
        break;
      }
    }
  }
  if (!fields) {
    auto p = json::parse_prefix(buf);
    fields = p && p->value.is_object() ? std::move(p->value) : json::Value::map();
  }

  Error e;
  const json::Value* detail = fields->find("detail");
  if (detail != nullptr && detail->is_string() && !detail->as_string().empty()) {
    e.message = detail->as_string();
  } else {
    e.message = "http " + std::to_string(status);
  }
  if (auto code = nonblank_string(*fields, "code")) {
    e.code = trimmed(*code);
  } else {
    e.code = status == 401 ? "authentication_required" : "api_error";
  }
  if (auto resolution = nonblank_string(*fields, "resolution")) {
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

Result<json::Value> decode_json_response(io::Reader& body, int status) {
  // Decoded as the bytes arrive: memory stays bounded by the object, and once it is
  // complete only white space may follow, so trailing junk on a reply that stays
  // open (a long poll) fails at once instead of when the connection ends.
  auto invalid = [&] { return fail(invalid_response("server returned invalid JSON", status)); };
  auto accept = [&](const json::Value& v) -> Status {
    if (v.is_null()) return fail(invalid_response("server returned non-object JSON", status));
    if (!v.is_object()) return invalid();
    return ok();
  };
  std::string buf;
  std::optional<json::Value> value;
  char chunk[kChunk];
  for (;;) {
    auto n = body.read(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view piece(chunk, *n);
    if (value) {
      if (piece.find_first_not_of(kSpace) != std::string_view::npos) return invalid();
      continue;
    }
    buf.append(piece);
    auto first = buf.find_first_not_of(kSpace);
    if (first == std::string::npos) continue;
    if (buf[first] != '{' && buf[first] != 'n') return invalid();
    if (piece.find('}') == std::string_view::npos && buf[first] == '{') continue;
    auto p = json::parse_prefix(buf);
    if (!p) continue;  // not complete yet; the end of the body decides
    if (auto st = accept(p->value); !st) return fail(st.error());
    if (buf.find_first_not_of(kSpace, p->consumed) != std::string::npos) return invalid();
    value = std::move(p->value);
    buf.clear();
  }
  if (value) return std::move(*value);
  auto p = json::parse_prefix(buf);
  if (!p) return invalid();
  if (auto st = accept(p->value); !st) return fail(st.error());
  if (buf.find_first_not_of(kSpace, p->consumed) != std::string::npos) return invalid();
  return std::move(p->value);
}

}  // namespace vorn::api::detail
