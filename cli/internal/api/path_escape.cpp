/*
 * Percent-encodes text for one URL path segment or one query component, and refuses "." and ".."
 * as segments. keep picks which bytes survive in each mode. escape writes each byte as itself, as
 * "+" for a blank in a query, or as %XX. The two segment readers add the dot check, failing with a
 * user-argument error or a reply error.
 */
#include "internal/api/path_escape.hpp"

#include "internal/api/response_fields.hpp"
#include "internal/output/output.hpp"

namespace vorn::api {
namespace {

enum class Mode { Segment, Query };

bool keep(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      // Sub-delimiters survive in a segment but are encoded in a query, where "&", "=" and "+"
      // split pairs or stand for a blank.
      return mode == Mode::Segment;
    default:
      return false;
  }
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::Query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one: "/" is 0x2F, so hex[2] and hex[15] give
      // "%2F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// Only exact matches count: "..." and "./x" are ordinary names once any "/" is encoded.
bool dot_segment(std::string_view v) { return v == "." || v == ".."; }

}  // namespace

std::string escape_path_segment(std::string_view segment) { return escape(segment, Mode::Segment); }

std::string escape_query(std::string_view component) { return escape(component, Mode::Query); }

Result<std::string> path_segment(std::string_view value, std::string_view label) {
  if (dot_segment(value)) {
    return fail(output::make_error("invalid " + std::string(label) + " \"" + std::string(value) +
                                       "\": \".\" and \"..\" are not names",
                                   output::code::kInvalidArguments, 2));
  }
  return escape_path_segment(value);
}

Result<std::string> response_path_segment(std::string_view value, std::string_view label) {
  if (dot_segment(value)) return fail(invalid_response(label));
  return escape_path_segment(value);
}

}  // namespace vorn::api
