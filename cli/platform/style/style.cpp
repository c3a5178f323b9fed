/*
 * Measures, pads, cuts and colours terminal text by walking it as escape sequences and grapheme
 * clusters. escape_length finds where each sequence ends, and scan splits the rest into clusters
 * with utf8proc, handing each token and its cell width to a callback. display_width, truncate and
 * strip are callbacks over that one walk. pad_right, pad_left, Style::render and table all measure
 * with display_width, so styled cells line up like plain ones.
 */
#include "platform/style/style.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

namespace vorn::style {

namespace {

// Gives the value of one hex digit in either case, or -1 so the caller can reject the whole
// colour.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// layer is the SGR selector, 38 or 48. Each digit pair gives one channel, so "#22C55E" becomes 34,
// 197 and 94. A wrong length, a missing '#' or a non-hex digit gives "", which appends as nothing.
std::string sgr_colour(std::string_view hex, int layer) {
  if (hex.size() != 7 || hex[0] != '#') return {};
  int rgb[3];
  for (int k = 0; k < 3; ++k) {
    int hi = hex_digit(hex[1 + 2 * k]);
    int lo = hex_digit(hex[2 + 2 * k]);
    if (hi < 0 || lo < 0) return {};
    rgb[k] = hi * 16 + lo;
  }
  return "\x1b[" + std::to_string(layer) + ";2;" + std::to_string(rgb[0]) + ";" + std::to_string(rgb[1]) + ";" +
         std::to_string(rgb[2]) + "m";
}

}  // namespace

// Picks the kind from the byte after ESC: '[' ends at the first byte in 0x40..0x7E, while ']', P,
// X, ^ and _ open strings. Anything else is intermediates followed by one final byte. The result
// is at least 1 and never runs past the text, so scan always advances.
std::size_t escape_length(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  std::size_t j = i + 1;
  // A lone ESC at the very end is a one-byte sequence.
  if (j >= n) return 1;
  const unsigned char kind = static_cast<unsigned char>(text[j]);
  if (kind == '[') {
    for (++j; j < n; ++j) {
      auto c = static_cast<unsigned char>(text[j]);
      if (c >= 0x40 && c <= 0x7E) return j + 1 - i;
    }
    return n - i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A string ended by BEL (OSC only) or ESC "\".
    for (++j; j < n; ++j) {
      // Only OSC accepts BEL. In a DCS such as "ESC P 1 BEL 2 ESC \" the BEL is payload, and the
      // search goes on to ESC backslash.
      if (text[j] == '\a' && kind == ']') return j + 1 - i;
      if (text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\') return j + 2 - i;
    }
    return n - i;
  }
  // Intermediate bytes, then one final byte.
  while (j < n && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) <= 0x2F) ++j;
  // "ESC ( B" skips '(' and takes 'B', giving length 3, and "ESC 7" gives 2. A trailing "ESC ("
  // with no final byte takes the rest of the text.
  return j < n ? j + 1 - i : n - i;
}

namespace {

bool regional_indicator(utf8proc_int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

struct Token {
  bool escape;
  std::size_t begin;
  std::size_t end;
  int width;  // cells of a cluster; 0 for an escape sequence
};

// Walks the text as escape sequences and grapheme clusters; f returns false to stop.
template <class F>
void scan(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // An ESC always starts a zero-width token, even in mid-text, so a cluster never swallows
    // sequence bytes.
    if (text[i] == '\x1b') {
      std::size_t len = escape_length(text, i);
      if (!f(Token{true, i, i + len, 0})) return;
      i += len;
      continue;
    }
    // One grapheme cluster, stopping before an escape sequence.
    std::size_t start = i;
    // prev = -1 marks the first code point, which is always taken. state carries utf8proc's break
    // state between calls, so ZWJ sequences and flag pairs stay in one cluster.
    utf8proc_int32_t prev = -1;
    utf8proc_int32_t state = 0;
    int width = 0;
    int indicators = 0;
    while (i < n && text[i] != '\x1b') {
      utf8proc_int32_t cp = 0;
      auto len = utf8proc_iterate(s + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
      // If the cluster already holds code points, stop so the bad byte starts the next cluster.
      // Otherwise consume only that byte as a width-1 cluster.
      if (len <= 0) {
        // A malformed byte shows as one replacement character: a cluster of its own.
        if (prev >= 0) break;
        width = 1;
        i += 1;
        break;
      }
      if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
      // The widest code point sets the cluster's width, so "e" plus a combining accent stays 1.
      width = std::max(width, utf8proc_charwidth(cp));
      if (regional_indicator(cp)) ++indicators;
      prev = cp;
      i += static_cast<std::size_t>(len);
    }
    // A flag (two regional indicators) takes two cells, as terminals draw it.
    if (indicators >= 2) width = std::max(width, 2);
    if (!f(Token{false, start, i, width})) return;
  }
}

// An SGR sequence that leaves no attribute set ("ESC[m", "ESC[0m", "ESC[0;0m").
bool is_reset(std::string_view seq) {
  // The parameters lie between "ESC[" and the final 'm'. Empty parameters, as in "ESC[m", also
  // count as a reset.
  if (seq.size() < 3 || seq[1] != '[' || seq.back() != 'm') return false;
  auto params = seq.substr(2, seq.size() - 3);
  return params.find_first_not_of("0;") == std::string_view::npos;
}

bool is_sgr(std::string_view seq) { return seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm'; }

}  // namespace

std::string foreground(std::string_view hex) { return sgr_colour(hex, 38); }
std::string background(std::string_view hex) { return sgr_colour(hex, 48); }

std::string Style::render(std::string_view text) const {
  // Attributes come before colours. An invalid colour adds nothing, so the prefix can stay empty,
  // and the line then gets no reset.
  std::string prefix;
  if (bold) prefix += kBold;
  if (faint) prefix += kFaint;
  prefix += style::foreground(foreground);
  prefix += style::background(background);

  std::string out;
  for (;;) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    std::string cell(line);
    // Blanks fill up to width cells, measured without escapes, and then add padding_right more;
    // negative values add none. For width 6, "Web" gets 3 blanks.
    int blanks = std::max(0, width - display_width(line)) + std::max(0, padding_right);
    cell.append(static_cast<std::size_t>(blanks), ' ');
    if (prefix.empty()) {
      out += cell;
    } else {
      out += prefix;
      out += cell;
      out += kReset;
    }
    // Each line is wrapped on its own so colours never span a newline. A trailing '\n' yields a
    // final empty, padded line.
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    text.remove_prefix(nl + 1);
  }
  return out;
}

Style Style::layout_only() const {
  Style s;
  s.width = width;
  s.padding_right = padding_right;
  return s;
}

int display_width(std::string_view text) {
  int w = 0;
  scan(text, [&](const Token& t) {
    w += t.width;
    return true;
  });
  return w;
}

std::string pad_right(std::string_view text, int width) {
  std::string out(text);
  int w = display_width(text);
  if (w < width) out.append(static_cast<std::size_t>(width - w), ' ');
  return out;
}

std::string pad_left(std::string_view text, int width) {
  int w = display_width(text);
  std::string out;
  if (w < width) out.append(static_cast<std::size_t>(width - w), ' ');
  out += text;
  return out;
}

std::string truncate(std::string_view text, int width) {
  if (width < 0) width = 0;
  std::string out;
  int used = 0;
  // open records whether the last SGR seen left attributes set. cut records whether any cluster
  // was dropped.
  bool open = false;
  bool cut = false;
  scan(text, [&](const Token& t) {
    auto piece = text.substr(t.begin, t.end - t.begin);
    // A sequence met before the cut is kept whole and costs nothing, even once the width is used
    // up.
    if (t.escape) {
      out += piece;
      if (is_sgr(piece)) open = !is_reset(piece);
      return true;
    }
    // The first cluster that would overflow stops the scan, so "日本語" at width 5 keeps 4 cells.
    if (used + t.width > width) {
      cut = true;
      return false;
    }
    used += t.width;
    out += piece;
    return true;
  });
  // When nothing was dropped, the original text comes back, sequences after the last cluster
  // included.
  if (!cut) return std::string(text);
  if (open) out += kReset;
  return out;
}

std::string strip(std::string_view text) {
  std::string out;
  scan(text, [&](const Token& t) {
    if (!t.escape) out += text.substr(t.begin, t.end - t.begin);
    return true;
  });
  return out;
}

// First pass: each column is as wide as its widest cell in any row, and short rows only widen
// their own columns. Second pass: each row is joined with the gap.
std::vector<std::string> table(const std::vector<std::vector<std::string>>& rows, const TableOptions& options) {
  std::vector<int> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], display_width(row[c]));
  }
  const std::string gap(static_cast<std::size_t>(std::max(0, options.gap)), ' ');
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      bool right = c < options.align.size() && options.align[c] == Align::right;
      bool last = c + 1 == row.size();
      if (c > 0) line += gap;
      if (right) {
        line += pad_left(row[c], widths[c]);
      } else {
        // A left-aligned last cell stays unpadded, but a right-aligned last cell still gets
        // leading blanks.
        line += last ? row[c] : pad_right(row[c], widths[c]);
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vorn::style
