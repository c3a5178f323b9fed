/*
 * Builds the error values that end a command and prints command results, either as escaped human
 * lines or as JSON on standard output. Writer holds the two streams and the mode. In JSON mode,
 * fields and success go to write_envelope, which streams a key-sorted success envelope in pieces,
 * while json_value uses write_json in either mode. failure writes to the error stream and drops
 * write errors. safe_text and safe_operator_text share one UTF-8 walk that shows C0, DEL and C1
 * controls as \xHH and replaces each malformed byte with U+FFFD.
 */
#include "internal/output/output.hpp"

#include <algorithm>
#include <cstdint>

namespace vorn::output {

// Packs the pieces into an Error and defers to the overload below, so both forms give the same
// error text.
vorn::Error make_error(std::string message, std::string_view code, int exit_code, int status_code) {
  return make_error(Error{std::move(message), std::string(code), exit_code, status_code});
}

// The message is copied before the call because detail is moved into the error within that same
// call, and the copy becomes the error's text.
vorn::Error make_error(Error detail) {
  std::string text = detail.message;
  return vorn::Error::with(std::move(detail), std::move(text));
}

vorn::Error exit_error(int status) {
  return vorn::Error::with(ExitError{status}, "command exited with status " + std::to_string(status));
}

Status write_json(io::Writer& w, const json::Value& value, bool escape_html) {
  std::string text;
  return write_json(w, value, text, escape_html);
}

// Clearing first means a reused buffer never carries an earlier value; the newline goes in before
// the single write, so a reader gets whole lines.
Status write_json(io::Writer& w, const json::Value& value, std::string& buffer, bool escape_html) {
  buffer.clear();
  json::write_to(buffer, value, {.escape_html = escape_html});
  buffer.push_back('\n');
  return w.write(buffer);
}

namespace {

// Both forms keep tab; the operator's text keeps its line feeds as well, since
// an answer is written over many lines, and escapes its carriage returns like
// every other control that could overwrite what was shown.
std::string escape_controls(std::string_view text, bool keep_line_feed) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Writes \x and two lowercase hex digits of the low byte, e.g. 0x1B gives \x1b; callers pass
  // only values below 0x100.
  auto escape = [&](unsigned code) {
    out.append("\\x");
    out.push_back(hex[(code >> 4) & 0xF]);
    out.push_back(hex[code & 0xF]);
  };
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      // C0 controls other than tab (and line feed when kept), plus DEL, are escaped; e.g. a
      // carriage return (0x0D) becomes \x0d in both forms.
      if ((c < 0x20 && c != '\t' && !(keep_line_feed && c == '\n')) || c == 0x7F) {
        escape(c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is one U+FFFD per bad byte.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0x80–0xC1 and 0xF5–0xFF leave len at 0 and so count as invalid; 0xC0 and 0xC1
    // could only start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // A sequence cut off by the end of the text is invalid; e.g. "cut\xe2\x9c" has a three-byte
    // lead but only two bytes left.
    bool valid = len != 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (valid) {
      // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values above U+10FFFF;
      // e.g. ED A0 80 decodes to 0xD800, so each of its three bytes becomes its own U+FFFD.
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        valid = false;
      }
    }
    if (!valid) {
      out.append("\xEF\xBF\xBD");
      // Moving on by one byte means the next byte is tried again as a lead, so "bad\xff\xfe" gives
      // two replacements.
      ++i;
      continue;
    }
    // C1 controls arrive as C2 80 to C2 9F and are shown by code point, e.g. C2 9B becomes \x9b,
    // because a terminal may act on them as it does on ESC sequences.
    if (cp >= 0x80 && cp <= 0x9F) {
      escape(cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// {"success":true, ...fields} with its keys sorted, as write_json would give
// it, written as it is made in pieces of about kPiece bytes: a list of many
// records is neither copied into an envelope nor held whole as text.
Status write_envelope(io::Writer& w, const json::Value& fields) {
  // 64 KiB.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  static const json::Value kSuccess(true);
  // Pointers into fields avoid copying its members. A fields value that is not an object
  // contributes nothing, which leaves only success.
  std::vector<const json::Member*> members;
  const json::Member success{"success", kSuccess};
  if (fields.is_object()) {
    members.reserve(fields.size() + 1);
    for (const auto& m : fields.members()) members.push_back(&m);
  }
  // A caller's own "success" key wins over the default, as in the test that sends success:false.
  if (std::ranges::none_of(members, [](const json::Member* m) { return m->key == "success"; })) {
    members.push_back(&success);
  }
  // A stable sort keeps equal keys in the order they were given.
  std::ranges::stable_sort(members, {}, [](const json::Member* m) -> const std::string& { return m->key; });

  std::string buffer;
  // Each flush writes what is buffered and then empties it, so about kPiece bytes plus one item
  // are held at most.
  auto flush = [&]() -> Status {
    Status st = w.write(buffer);
    buffer.clear();
    return st;
  };
  buffer.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) buffer.push_back(',');
    json::write_string(buffer, members[i]->key);
    buffer.push_back(':');
    const json::Value& value = members[i]->value;
    // Non-arrays, and arrays whose escape_html() is set, go through write_to in one piece; only
    // the other arrays are split at item boundaries.
    if (!value.is_array() || value.escape_html()) {
      json::write_to(buffer, value);
      continue;
    }
    buffer.push_back('[');
    const auto& items = value.items();
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (j > 0) buffer.push_back(',');
      json::write_to(buffer, items[j]);
      // The size check runs only between whole items, so one item larger than kPiece is still
      // written in a single piece.
      if (buffer.size() >= kPiece) {
        if (auto st = flush(); !st) return st;
      }
    }
    buffer.push_back(']');
  }
  buffer += "}\n";
  return flush();
}

}  // namespace

std::string safe_text(std::string_view text) { return escape_controls(text, false); }

std::string safe_operator_text(std::string_view text) { return escape_controls(text, true); }

// In JSON mode the lines are ignored. In human mode the fields are ignored, each line is escaped
// and written on its own, and writing stops at the first failed write.
Status Writer::fields(const json::Value& fields, const std::vector<std::string>& lines) const {
  if (json_) return write_envelope(*out_, fields);
  for (const auto& line : lines) {
    std::string text = safe_text(line);
    text.push_back('\n');
    if (auto st = out_->write(text); !st) return st;
  }
  return ok();
}

Status Writer::success(const json::Value& fields, std::string_view message) const {
  // this-> is needed because the parameter named fields hides the member function of the same
  // name.
  if (json_) return this->fields(fields, {});
  // The message passes through safe_text, so a trailing newline in it shows as \x0a before the
  // real one added next.
  std::string text = "\u2713 " + safe_text(message);
  text.push_back('\n');
  return out_->write(text);
}

Status Writer::json_value(const json::Value& value) const { return write_json(*out_, value); }

Status Writer::json_value(const json::Value& value, std::string& buffer) const {
  return write_json(*out_, value, buffer);
}

void Writer::failure(const Error& err) const {
  if (json_) {
    json::Value envelope = json::Value::record({{"success", false}, {"code", err.code}, {"error", err.message}});
    // status_code is added only when it is non-zero, so an error with no HTTP status has no such
    // key.
    if (err.status_code != 0) envelope.set("status_code", err.status_code);
    (void)write_json(*err_, envelope);
    return;
  }
  (void)err_->write("Error: " + safe_text(err.message) + "\n");
}

}  // namespace vorn::output
