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
  // What follows the object has to be read too: only white space may come before
  // the end of the reply, so the whole body is taken first.
  auto text = io::read_all(body);
  if (!text) return fail(text.error());

  auto p = json::parse_prefix(*text);
  if (!p) return fail(invalid_response("server returned invalid JSON", status));
  if (p->value.is_null()) return fail(invalid_response("server returned non-object JSON", status));
  if (!p->value.is_object()) return fail(invalid_response("server returned invalid JSON", status));
  if (text->find_first_not_of(kSpace, p->consumed) != std::string::npos) {
    return fail(invalid_response("server returned invalid JSON", status));
  }
  return std::move(p->value);
}

}  // namespace vorn::api::detail
