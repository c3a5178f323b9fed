/*
 * Renders markdown text as terminal lines with 24-bit colour escape sequences, wrapped to a given
 * cell width. render_markdown loads the md4c parser from its shared library once, then feeds it
 * the text with Builder's static callbacks, which turn parse events into a tree of Block nodes
 * holding styled Runs. Renderer walks that tree from the root and lays out paragraphs, headings,
 * quotes, lists, code and tables, while wrap and split_word measure text in terminal cells with
 * utf8proc and skip escape sequences. Each output line ends in a newline, and failures in loading,
 * parsing or layout come back as a failed Result instead of an exception.
 */
#include "platform/markdown/markdown.hpp"

#include <dlfcn.h>
#include <md4c.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/style/style.hpp"

namespace vorn::markdown {
namespace {

// ---- cells ----

using style::escape_length;

// The size of one code point in the input: the bytes to advance past it and the terminal cells it
// takes.
struct CodePoint {
  std::size_t length;  // bytes
  std::size_t width;   // cells
};

// Decodes the code point at byte i with utf8proc. An invalid or truncated sequence counts as one
// byte taking one cell, so a scan always moves forward. A code point whose width is zero or
// negative takes no cells. Precondition: i < text.size().
CodePoint next_code_point(std::string_view text, std::size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0) return {1, 1};
  int w = utf8proc_charwidth(cp);
  return {static_cast<std::size_t>(n), w > 0 ? static_cast<std::size_t>(w) : 0};
}

// ---- styles ----

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// Character attributes and optional 24-bit colours for a stretch of text. The defaulted ==
// compares every field, and emit and wrap use it to decide whether fragments merge.
struct Style {
  bool bold = false;
  bool dim = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  std::optional<Rgb> fg;
  std::optional<Rgb> bg;
  bool operator==(const Style&) const = default;

  // True when no attribute or colour is set, so styled() can leave the text bare.
  bool plain() const { return *this == Style{}; }

  // This style with `over` laid on top: attributes add up, colours of `over` win.
  Style with(const Style& over) const {
    Style s = *this;
    s.bold |= over.bold;
    s.dim |= over.dim;
    s.italic |= over.italic;
    s.underline |= over.underline;
    s.strike |= over.strike;
    if (over.fg) s.fg = over.fg;
    if (over.bg) s.bg = over.bg;
    return s;
  }

  // Builds one SGR escape with its parameters joined by ';'. Example: bold with fg {0,175,255}
  // gives \x1b[1;38;2;0;175;255m. A plain style would yield \x1b[m, which is why styled() checks
  // plain() first.
  std::string sgr() const {
    std::string codes;
    auto add = [&](const std::string& c) {
      if (!codes.empty()) codes += ';';
      codes += c;
    };
    if (bold) add("1");
    if (dim) add("2");
    if (italic) add("3");
    if (underline) add("4");
    if (strike) add("9");
    auto colour = [](const char* lead, Rgb c) {
      return std::string(lead) + ";2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b);
    };
    if (fg) add(colour("38", *fg));
    if (bg) add(colour("48", *bg));
    return "\x1b[" + codes + "m";
  }
};

// Clears every attribute. styled() closes each styled stretch with it, so a style never leaks into
// the next fragment or line.
constexpr const char* kReset = "\x1b[0m";

// The dark palette.
Style heading_style(unsigned level) {
  // Every heading is bold. Level 1 also gets a background so it renders as a band, and every level
  // above 3 shares the default colour.
  Style s;
  s.bold = true;
  switch (level) {
    case 1:
      s.fg = Rgb{255, 253, 245};
      s.bg = Rgb{95, 95, 255};
      break;
    case 2: s.fg = Rgb{0, 175, 255}; break;
    case 3: s.fg = Rgb{95, 215, 255}; break;
    default: s.fg = Rgb{135, 175, 215}; break;
  }
  return s;
}
Style inline_code_style() { return Style{.fg = Rgb{255, 135, 95}, .bg = Rgb{48, 48, 48}}; }
Style code_block_style() { return Style{.dim = true, .fg = Rgb{198, 208, 245}}; }
Style link_style() { return Style{.underline = true, .fg = Rgb{95, 175, 255}}; }
Style url_style() { return Style{.dim = true, .fg = Rgb{138, 138, 138}}; }
Style quote_bar_style() { return Style{.fg = Rgb{108, 108, 108}}; }
Style quote_text_style() { return Style{.italic = true, .fg = Rgb{188, 188, 188}}; }
Style rule_style() { return Style{.fg = Rgb{88, 88, 88}}; }
Style bullet_style() { return Style{.fg = Rgb{135, 135, 255}}; }

// Puts the style's escape before the text and a reset after it. Plain styles and empty text come
// back unchanged, so no empty escape pairs are emitted.
std::string styled(const Style& s, std::string_view text) {
  if (s.plain() || text.empty()) return std::string(text);
  return s.sgr() + std::string(text) + kReset;
}

// ---- document tree ----

struct Run {
  std::string text;
  Style style;
  // A hard break carries no text; wrap turns it into a forced new line.
  bool hard_break = false;
  bool code = false;  // inline code keeps the blanks inside it
};

// One node of the document tree, which owns its children. The fields that matter depend on type:
// inline blocks use runs, code and HTML blocks use verbatim, and containers use children.
struct Block {
  MD_BLOCKTYPE type = MD_BLOCK_DOC;
  bool implicit = false;  // a paragraph made for the bare text of a tight list item
  unsigned level = 0;     // heading
  unsigned start = 1;     // ordered list
  bool tight = false;     // list
  MD_ALIGN align = MD_ALIGN_DEFAULT;
  std::string verbatim;   // code and HTML blocks
  std::vector<Run> runs;
  std::vector<std::unique_ptr<Block>> children;
};

// Blocks whose text the parser delivers straight as inline runs. Any other block gets an implicit
// paragraph for its bare text.
bool holds_inlines(MD_BLOCKTYPE t) {
  return t == MD_BLOCK_P || t == MD_BLOCK_H || t == MD_BLOCK_TH || t == MD_BLOCK_TD;
}

// Encodes a code point as UTF-8. Invalid code points and NUL are replaced with U+FFFD, so the
// output never holds a zero byte or a malformed sequence.
std::string encode_utf8(utf8proc_int32_t cp) {
  if (!utf8proc_codepoint_valid(cp) || cp == 0) cp = 0xfffd;
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Turns an entity the parser reported, & and ; included, into text. Example: &#65; skips "&#",
// drops ";", reads "65" and yields "A"; &#x41; does the same in hex. A non-digit returns the
// entity as written.
std::string decode_entity(std::string_view e) {
  if (e.size() > 3 && e[1] == '#') {
    bool hex = e[2] == 'x' || e[2] == 'X';
    std::string_view digits = e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3));
    long v = 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return std::string(e);
      v = v * (hex ? 16 : 10) + d;
      // Checked inside the loop, so v cannot overflow on a long run of digits; any value past
      // 0x10FFFF becomes U+FFFD.
      if (v > 0x10ffff) return encode_utf8(0xfffd);
    }
    return encode_utf8(static_cast<utf8proc_int32_t>(v));
  }
  // A named entity that is not in this table is kept as written.
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"&amp;", "&"},   {"&lt;", "<"},    {"&gt;", ">"},     {"&quot;", "\""},
      {"&apos;", "'"},  {"&nbsp;", " "},  {"&mdash;", "—"},  {"&ndash;", "–"},
      {"&hellip;", "…"}, {"&copy;", "©"}, {"&rarr;", "→"},
  };
  for (const auto& [name, text] : named) {
    if (e == name) return std::string(text);
  }
  return std::string(e);
}

// Builds the tree from the parser's callbacks. A callback never lets an
// exception into the C parser: it keeps the failure and stops the parse.
class Builder {
 public:
  // The root is owned by doc_ and stays at the bottom of stack_ for the whole parse, so top()
  // always has a block.
  Builder() {
    doc_ = std::make_unique<Block>();
    stack_.push_back(doc_.get());
  }

  // Call after the parse; doc_ is empty afterwards.
  std::unique_ptr<Block> take() { return std::move(doc_); }
  const std::optional<std::string>& failure() const { return failure_; }

  // Static trampolines with md4c's callback signatures. self is the Builder passed as userdata,
  // and a non-zero return from guard stops the parser.
  static int enter_block(MD_BLOCKTYPE type, void* detail, void* self) {
    return static_cast<Builder*>(self)->guard([&] { static_cast<Builder*>(self)->on_enter_block(type, detail); });
  }
  static int leave_block(MD_BLOCKTYPE, void*, void* self) {
    // The document's own end leaves the root in place for take().
    auto* b = static_cast<Builder*>(self);
    return b->guard([&] {
      if (b->stack_.size() > 1) b->stack_.pop_back();
    });
  }
  static int enter_span(MD_SPANTYPE type, void* detail, void* self) {
    return static_cast<Builder*>(self)->guard([&] { static_cast<Builder*>(self)->on_enter_span(type, detail); });
  }
  static int leave_span(MD_SPANTYPE type, void*, void* self) {
    return static_cast<Builder*>(self)->guard([&] { static_cast<Builder*>(self)->on_leave_span(type); });
  }
  static int text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    return static_cast<Builder*>(self)->guard(
        [&] { static_cast<Builder*>(self)->on_text(type, std::string_view(text, size)); });
  }

 private:
  // An open inline span: its combined style, the target for a link, and the block and run index
  // where its text begins.
  struct Span {
    MD_SPANTYPE type;
    Style style;
    std::string href;
    Block* block;
    std::size_t first_run;
  };

  // Runs one callback body. It returns 0 so parsing goes on, or stores the exception's message and
  // returns 1.
  template <class F>
  int guard(F&& f) {
    try {
      f();
      return 0;
    } catch (const std::exception& e) {
      failure_ = e.what();
    } catch (...) {
      failure_ = "unknown failure";
    }
    return 1;
  }

  Block& top() { return *stack_.back(); }

  // Creates a child of the current block and copies the detail fields md4c gives for headings,
  // lists and table cells. The child stays on top until leave_block pops it.
  void on_enter_block(MD_BLOCKTYPE type, void* detail) {
    if (type == MD_BLOCK_DOC) return;  // the root exists already; the parser still leaves it
    auto b = std::make_unique<Block>();
    b->type = type;
    switch (type) {
      case MD_BLOCK_H: b->level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level; break;
      case MD_BLOCK_UL: b->tight = static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight != 0; break;
      case MD_BLOCK_OL: {
        auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        b->tight = d->is_tight != 0;
        b->start = d->start;
        break;
      }
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: b->align = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align; break;
      default: break;
    }
    Block* raw = b.get();
    // Ownership moves into the parent; raw stays valid because the object behind the unique_ptr
    // does not move.
    top().children.push_back(std::move(b));
    stack_.push_back(raw);
  }

  // Each span starts from the enclosing span's style, so nested spans add up: strong inside em
  // gives bold italic.
  void on_enter_span(MD_SPANTYPE type, void* detail) {
    Style s = spans_.empty() ? Style{} : spans_.back().style;
    std::string href;
    switch (type) {
      case MD_SPAN_EM: s.italic = true; break;
      case MD_SPAN_STRONG: s.bold = true; break;
      case MD_SPAN_U: s.underline = true; break;
      case MD_SPAN_DEL: s.strike = true; break;
      case MD_SPAN_CODE: s = s.with(inline_code_style()); break;
      case MD_SPAN_A: {
        s = s.with(link_style());
        const MD_ATTRIBUTE& a = static_cast<MD_SPAN_A_DETAIL*>(detail)->href;
        href.assign(a.text, a.size);
        break;
      }
      // An image shows only its alt text, in italics; its source is not kept.
      case MD_SPAN_IMG: s.italic = true; break;
      default: break;
    }
    // The target and its run count let on_leave_span find exactly the runs this span produced.
    Block& target = inline_target();
    spans_.push_back(Span{type, s, std::move(href), &target, target.runs.size()});
  }

  void on_leave_span(MD_SPANTYPE type) {
    // An unmatched leave does nothing.
    if (spans_.empty()) return;
    Span span = std::move(spans_.back());
    spans_.pop_back();
    if (type != MD_SPAN_A || span.href.empty()) return;
    // A link shows where it goes unless its text already says so.
    std::string shown;
    for (std::size_t i = span.first_run; i < span.block->runs.size(); ++i) shown += span.block->runs[i].text;
    // Example: link text "a.b" with href "a.b" or "mailto:a.b" gets no suffix; text "docs" with
    // href "a.b" gets " (a.b)".
    if (shown == span.href || "mailto:" + shown == span.href) return;
    // The suffix goes after the link's runs in the same block, in url_style instead of the link
    // style.
    span.block->runs.push_back(Run{" (" + span.href + ")", url_style()});
  }

  // Code and HTML blocks take their text verbatim, newlines included. Everything else becomes Runs
  // in the innermost span's style.
  void on_text(MD_TEXTTYPE type, std::string_view text) {
    MD_BLOCKTYPE t = top().type;
    if (t == MD_BLOCK_CODE || t == MD_BLOCK_HTML) {
      top().verbatim.append(text);
      return;
    }
    Style s = spans_.empty() ? Style{} : spans_.back().style;
    Block& target = inline_target();
    switch (type) {
      case MD_TEXT_BR: target.runs.push_back(Run{"", s, true}); return;
      // A soft break becomes a blank, which wrap merges with any blanks around it.
      case MD_TEXT_SOFTBR: target.runs.push_back(Run{" ", s}); return;
      case MD_TEXT_NULLCHAR: target.runs.push_back(Run{encode_utf8(0xfffd), s}); return;
      case MD_TEXT_ENTITY: target.runs.push_back(Run{decode_entity(text), s}); return;
      // Marking code runs lets wrap keep repeated blanks inside them.
      case MD_TEXT_CODE: target.runs.push_back(Run{std::string(text), s, false, true}); return;
      default: target.runs.push_back(Run{std::string(text), s}); return;
    }
  }

  // Where inline text goes: the block itself, or for a container (a tight list
  // item, a quote) the paragraph made for its bare text.
  Block& inline_target() {
    Block& b = top();
    if (holds_inlines(b.type)) return b;
    // Consecutive texts reuse the last implicit paragraph. An explicit child starts a new one, so
    // text after a nested list lands in a fresh paragraph.
    if (b.children.empty() || !b.children.back()->implicit) {
      auto p = std::make_unique<Block>();
      p->type = MD_BLOCK_P;
      p->implicit = true;
      b.children.push_back(std::move(p));
    }
    return *b.children.back();
  }

  std::unique_ptr<Block> doc_;
  // The path from the root to the block being built. The root is never popped.
  std::vector<Block*> stack_;
  // Open inline spans, innermost last.
  std::vector<Span> spans_;
  std::optional<std::string> failure_;
};

// ---- wrapping ----

struct Fragment {
  std::string text;
  Style style;
};

// Fragments with no blank between them, kept on one line when they fit; width is in cells.
struct Word {
  std::vector<Fragment> parts;
  std::size_t width = 0;
};

using Line = std::vector<Fragment>;

// Joins a line's fragments and merges neighbours with equal styles, so each stretch gets one
// escape and one reset. Example: bold fragments "a", " ", "b" give \x1b[1ma b\x1b[0m.
std::string emit(const Line& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    Fragment merged = line[i];
    for (++i; i < line.size() && line[i].style == merged.style; ++i) merged.text += line[i].text;
    out += styled(merged.style, merged.text);
  }
  return out;
}

// Splits a word that cannot fit any line into pieces of at most `width` cells.
std::vector<Word> split_word(const Word& word, std::size_t width) {
  // Starts with one empty piece, so the first code point always has a place to go.
  std::vector<Word> pieces(1);
  for (const Fragment& f : word.parts) {
    std::size_t i = 0;
    while (i < f.text.size()) {
      // An escape sequence already in the text is copied whole and counts as zero cells.
      CodePoint cp = f.text[i] == '\x1b' ? CodePoint{escape_length(f.text, i), 0} : next_code_point(f.text, i);
      // A new piece begins only when the current one is not empty, so a code point wider than
      // width still gets a piece of its own. Example: width 3 and "abcdefg" give "abc", "def",
      // "g".
      if (pieces.back().width + cp.width > width && pieces.back().width > 0) pieces.emplace_back();
      Word& cur = pieces.back();
      // A new fragment starts at each style change and at each new piece, so every byte keeps its
      // original style.
      if (cur.parts.empty() || !(cur.parts.back().style == f.style)) cur.parts.push_back(Fragment{"", f.style});
      cur.parts.back().text.append(f.text, i, cp.length);
      cur.width += cp.width;
      i += cp.length;
    }
  }
  return pieces;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Lays runs out in lines of at most `width` cells, each fragment in `base` with
// its own style on top. Blanks between words collapse to one.
std::vector<std::string> wrap(const std::vector<Run>& runs, std::size_t width, const Style& base) {
  // A width of zero is treated as one, so every word can be placed.
  width = std::max<std::size_t>(width, 1);
  // Words and the line breaks between them; a break is an empty word with no parts.
  struct Token {
    Word word;
    bool hard_break = false;
  };
  std::vector<Token> tokens;
  bool open = false;  // the last token is a word still being built
  for (const Run& r : runs) {
    if (r.hard_break) {
      tokens.push_back(Token{{}, true});
      open = false;
      continue;
    }
    // The run's style goes over base: a heading's colour reaches every word, with inline styles
    // added.
    Style s = base.with(r.style);
    std::size_t i = 0;
    std::size_t kept_blanks = 0;  // inline code: blanks beyond the one a line break may take
    while (i < r.text.size()) {
      if (is_blank(r.text[i])) {
        std::size_t j = i;
        while (j < r.text.size() && is_blank(r.text[j])) ++j;
        // In inline code, n blanks between words keep n-1 as leading spaces on the next word, and
        // the remaining one becomes the usual separator. Example: `a   b` gives the words "a" and
        // "  b".
        if (r.code && open) kept_blanks = j - i - 1;
        open = false;
        i = j;
        continue;
      }
      std::size_t j = i;
      while (j < r.text.size() && !is_blank(r.text[j])) ++j;
      // Text joined to the previous run without a blank extends the same word, so "**bold**text"
      // is never broken.
      if (!open) {
        tokens.push_back(Token{});
        open = true;
      }
      Word& w = tokens.back().word;
      std::string piece = std::string(kept_blanks, ' ') + r.text.substr(i, j - i);
      kept_blanks = 0;
      // display_width skips escapes, so only visible cells count.
      w.width += display_width(piece);
      w.parts.push_back(Fragment{std::move(piece), s});
      i = j;
    }
  }

  std::vector<std::string> lines;
  Line line;
  std::size_t used = 0;
  // Flushing an empty line adds an empty string; this is how a leading hard break or two hard
  // breaks in a row make blank lines.
  auto flush = [&] {
    lines.push_back(emit(line));
    line.clear();
    used = 0;
  };
  auto place = [&](const Word& w) {
    if (!line.empty()) {
      // The blank keeps the style only inside one styled stretch (an underlined link, a heading's band).
      const Style& before = line.back().style;
      line.push_back(Fragment{" ", before == w.parts.front().style ? before : base});
      used += 1;
    }
    line.insert(line.end(), w.parts.begin(), w.parts.end());
    used += w.width;
  };
  for (const Token& t : tokens) {
    if (t.hard_break) {
      flush();
      continue;
    }
    const Word& w = t.word;
    // A word fits if the line stays within width, counting one blank before the word when the line
    // has content. Example: width 10 and used 6 take a 3-cell word (6+1+3=10) but not a 4-cell
    // one.
    if (line.empty() ? w.width <= width : used + 1 + w.width <= width) {
      place(w);
      continue;
    }
    // The word does not fit, so the current line ends and the word starts the next one.
    if (!line.empty()) flush();
    if (w.width <= width) {
      place(w);
      continue;
    }
    // Only a word wider than a whole line is split. Each piece except the last fills a line of its
    // own, and the last stays open for the words that follow.
    std::vector<Word> pieces = split_word(w, width);
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
      place(pieces[k]);
      flush();
    }
    place(pieces.back());
  }
  // At least one line is returned, an empty one for empty input.
  if (!line.empty() || lines.empty()) flush();
  return lines;
}

// The runs' text without styles, for measuring.
std::string plain_text(const std::vector<Run>& runs) {
  std::string s;
  // A hard break counts as one blank, so table widths measure the text as one line.
  for (const Run& r : runs) s += r.hard_break ? std::string(" ") : r.text;
  return s;
}

// ---- layout ----

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Pads text to want cells by the column's alignment; have is the text's measured width. Centring
// puts the odd blank on the right: a gap of 5 gives 2 on the left and 3 on the right.
std::string pad_cells(std::string text, std::size_t have, std::size_t want, MD_ALIGN align) {
  if (have >= want) return text;
  std::size_t gap = want - have;
  switch (align) {
    case MD_ALIGN_RIGHT: return std::string(gap, ' ') + text;
    case MD_ALIGN_CENTER: return std::string(gap / 2, ' ') + text + std::string(gap - gap / 2, ' ');
    default: return text + std::string(gap, ' ');
  }
}

// Turns a Block tree into output lines that stay within the given width where the content allows.
// depth counts list nesting and picks the bullet shape.
class Renderer {
 public:
  // Dispatches on block type; any type not listed renders its children with blank lines between
  // them.
  std::vector<std::string> block(const Block& b, std::size_t width, int depth) {
    switch (b.type) {
      case MD_BLOCK_DOC: return children(b, width, false, depth);
      case MD_BLOCK_P: return wrap(b.runs, width, Style{});
      case MD_BLOCK_H: return heading(b, width);
      case MD_BLOCK_CODE: return code(b);
      case MD_BLOCK_HTML: return verbatim_lines(b.verbatim, Style{}, "");
      // The rule spans the full width.
      case MD_BLOCK_HR: return {styled(rule_style(), repeat("─", width))};
      case MD_BLOCK_QUOTE: return quote(b, width, depth);
      case MD_BLOCK_UL:
      case MD_BLOCK_OL: return list(b, width, depth);
      case MD_BLOCK_TABLE: return table(b, width);
      default: return children(b, width, false, depth);
    }
  }

 private:
  // Sibling blocks, a blank line between them unless they sit in a tight list item.
  std::vector<std::string> children(const Block& b, std::size_t width, bool tight, int depth) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& c : b.children) {
      std::vector<std::string> lines = block(*c, width, depth);
      // A blank separator goes only between children, never before the first or after the last.
      if (!first && !tight) out.emplace_back();
      first = false;
      out.insert(out.end(), lines.begin(), lines.end());
    }
    return out;
  }

  std::vector<std::string> heading(const Block& b, std::size_t width) {
    Style s = heading_style(b.level);
    if (b.level == 1) {
      // A band: one blank of the heading's colour either side of the text.
      std::size_t inner = width > 2 ? width - 2 : 1;
      std::vector<std::string> lines = wrap(b.runs, inner, s);
      // Lines are not padded to the full width, so each band line is as long as its text.
      for (std::string& l : lines) l = styled(s, " ") + l + styled(s, " ");
      return lines;
    }
    std::vector<Run> runs;
    // Levels above 1 show a # prefix, e.g. "## " for level 2, in the same heading colour as the
    // text.
    runs.push_back(Run{repeat("#", b.level) + " ", Style{}});
    runs.insert(runs.end(), b.runs.begin(), b.runs.end());
    return wrap(runs, width, s);
  }

  // Splits text at newlines, drops one trailing CR per line, and styles each line whole without
  // wrapping, so long code lines can exceed the width. A final newline adds no empty line, and
  // empty text yields one empty line.
  std::vector<std::string> verbatim_lines(std::string_view text, const Style& s, std::string_view indent) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t nl = text.find('\n', i);
      std::string_view l = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      out.push_back(std::string(indent) + styled(s, l));
      if (nl == std::string_view::npos) break;
      i = nl + 1;
    }
    if (out.empty()) out.emplace_back();
    return out;
  }

  // Code blocks are indented by two blanks and dimmed.
  std::vector<std::string> code(const Block& b) { return verbatim_lines(b.verbatim, code_block_style(), "  "); }

  std::vector<std::string> quote(const Block& b, std::size_t width, int depth) {
    std::vector<std::string> inner;
    // The quote's own paragraphs read in the quote's colour.
    for (std::size_t k = 0; k < b.children.size(); ++k) {
      const Block& c = *b.children[k];
      // Paragraphs wrap straight in the quote text style, and other children render as usual. Two
      // cells are kept for the bar and its blank.
      std::vector<std::string> lines = c.type == MD_BLOCK_P
                                           ? wrap(c.runs, width > 2 ? width - 2 : 1, quote_text_style())
                                           : block(c, width > 2 ? width - 2 : 1, depth);
      if (k > 0) inner.emplace_back();
      inner.insert(inner.end(), lines.begin(), lines.end());
    }
    std::vector<std::string> out;
    out.reserve(inner.size());
    for (const std::string& l : inner)
      out.push_back(l.empty() ? styled(quote_bar_style(), "│") : styled(quote_bar_style(), "│ ") + l);
    return out;
  }

  std::vector<std::string> list(const Block& b, std::size_t width, int depth) {
    static constexpr std::string_view bullets[] = {"•", "◦", "▪"};
    std::size_t count = b.children.size();
    std::size_t marker_width = 2;
    // Ordered markers are sized for the largest number plus the dot and a blank, so item texts
    // line up. Example: start 9 with 3 items ends at 11, giving width 4 to every item.
    if (b.type == MD_BLOCK_OL) marker_width = std::to_string(b.start + (count > 0 ? count - 1 : 0)).size() + 2;
    std::size_t inner = width > marker_width ? width - marker_width : 1;
    std::vector<std::string> out;
    for (std::size_t k = 0; k < count; ++k) {
      std::string marker;
      if (b.type == MD_BLOCK_OL) {
        marker = std::to_string(b.start + k) + ".";
      } else {
        // The bullet shape cycles through three shapes by nesting depth.
        marker = std::string(bullets[static_cast<std::size_t>(depth) % 3]);
      }
      std::size_t mw = display_width(marker);
      // The marker is padded to marker_width cells. Example: "9." in width 4 gets two blanks.
      std::string lead = styled(bullet_style(), marker) + std::string(marker_width - mw, ' ');
      std::vector<std::string> lines = children(*b.children[k], inner, b.tight, depth + 1);
      // An empty item still shows its marker on a line of its own.
      if (lines.empty()) lines.emplace_back();
      if (k > 0 && !b.tight) out.emplace_back();
      // Continuation lines are indented by marker_width, and empty lines stay empty instead of
      // getting trailing blanks.
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) out.push_back(lead + lines[i]);
        else out.push_back(lines[i].empty() ? std::string() : std::string(marker_width, ' ') + lines[i]);
      }
    }
    return out;
  }

  struct Cell {
    const Block* block;
    bool header;
  };

  // Flattens head and body sections into rows and sizes each column to its widest cell. It then
  // shrinks columns to fit width and draws box borders around the cells, each wrapped and padded.
  std::vector<std::string> table(const Block& b, std::size_t width) {
    std::vector<std::vector<Cell>> rows;
    std::size_t header_rows = 0;
    for (const auto& section : b.children) {
      for (const auto& tr : section->children) {
        std::vector<Cell> row;
        for (const auto& cell : tr->children) row.push_back(Cell{cell.get(), section->type == MD_BLOCK_THEAD});
        // header_rows counts the rows from head sections; the separator is drawn after that many
        // rows.
        if (section->type == MD_BLOCK_THEAD) ++header_rows;
        rows.push_back(std::move(row));
      }
    }
    std::size_t cols = 0;
    for (const auto& r : rows) cols = std::max(cols, r.size());
    // A table with no cells renders no lines.
    if (cols == 0) return {};

    std::vector<std::size_t> widths(cols, 1);
    std::vector<MD_ALIGN> align(cols, MD_ALIGN_DEFAULT);
    for (const auto& r : rows) {
      for (std::size_t c = 0; c < r.size(); ++c) {
        widths[c] = std::max(widths[c], display_width(plain_text(r[c].block->runs)));
        // Only header cells set a column's alignment.
        if (r[c].header) align[c] = r[c].block->align;
      }
    }
    // "│ a │ b │": one bar, then each column's cells and three more cells.
    std::size_t frame = 1 + 3 * cols;
    // Example: two columns of widths 5 and 8 need 7 + 13 = 20 cells.
    std::size_t total = frame;
    for (std::size_t w : widths) total += w;
    // Too wide: narrow the widest column a cell at a time; its cells wrap.
    while (total > width) {
      auto widest = std::ranges::max_element(widths);
      // Stops once every column is one cell wide, so a table can still exceed a very small width.
      if (*widest <= 1) break;
      --*widest;
      --total;
    }

    Style border = rule_style();
    // Each horizontal segment is the column width plus the two padding blanks.
    auto rule = [&](std::string_view left, std::string_view mid, std::string_view right) {
      std::string s(left);
      for (std::size_t c = 0; c < cols; ++c) {
        s += repeat("─", widths[c] + 2);
        s += c + 1 < cols ? mid : right;
      }
      return styled(border, s);
    };

    std::vector<std::string> out;
    out.push_back(rule("┌", "┬", "┐"));
    for (std::size_t ri = 0; ri < rows.size(); ++ri) {
      std::vector<std::vector<std::string>> cells(cols);
      std::size_t height = 1;
      for (std::size_t c = 0; c < cols; ++c) {
        if (c < rows[ri].size()) {
          Style s;
          s.bold = rows[ri][c].header;
          // Header cells are bold. Text wraps to the column width, so narrowed columns grow
          // taller.
          cells[c] = wrap(rows[ri][c].block->runs, widths[c], s);
        }
        // Row height is that of the tallest cell; a missing cell in a short row counts as empty.
        height = std::max(height, cells[c].size());
      }
      for (std::size_t h = 0; h < height; ++h) {
        std::string l = styled(border, "│");
        for (std::size_t c = 0; c < cols; ++c) {
          // Below a cell's last line, the cell is filled with blanks.
          std::string text = h < cells[c].size() ? cells[c][h] : std::string();
          // The width is measured again because wrap's output carries escapes that the column
          // width leaves out.
          l += " " + pad_cells(text, display_width(text), widths[c], align[c]) + " " + styled(border, "│");
        }
        out.push_back(std::move(l));
      }
      // The separator follows the last header row, and only when body rows follow it.
      if (ri + 1 == header_rows && rows.size() > header_rows) out.push_back(rule("├", "┼", "┤"));
    }
    out.push_back(rule("└", "┴", "┘"));
    return out;
  }
};

}  // namespace

// Counts terminal cells and skips escape sequences: wide characters count two and zero-width ones
// none. Example: "a" plus a CJK ideograph gives 3.
std::size_t display_width(std::string_view text) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i += escape_length(text, i);
      continue;
    }
    CodePoint cp = next_code_point(text, i);
    w += cp.width;
    i += cp.length;
  }
  return w;
}

// Removes escape sequences and copies every other byte as it is.
std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i += escape_length(text, i);
      continue;
    }
    out += text[i++];
  }
  return out;
}

namespace {

// md4c ships only as a shared library. Loaded when a text is first rendered, it
// stays out of the start of every run that renders none (most of them), where
// mapping and binding it would cost a good part of a quick command's time.
using ParseFunction = int (*)(const MD_CHAR*, MD_SIZE, const MD_PARSER*, void*);

// The outcome of the single load: the entry point, or the reason it is missing.
struct Parser {
  ParseFunction parse = nullptr;
  std::string failure;  // the loader's reason when parse is null
};

Parser load_parser() {
  // RTLD_NOW resolves every symbol at load, so failures show up here. RTLD_LOCAL keeps the
  // library's symbols out of later lookups.
  void* library = dlopen(VORN_MD4C_SONAME, RTLD_NOW | RTLD_LOCAL);
  void* symbol = library != nullptr ? dlsym(library, "md_parse") : nullptr;
  if (symbol == nullptr) {
    // dlerror reports the dlopen or dlsym failure; the fallback covers a symbol that resolved to
    // null.
    const char* reason = dlerror();
    return {nullptr, reason != nullptr ? reason : VORN_MD4C_SONAME " has no md_parse"};
  }
  return {reinterpret_cast<ParseFunction>(symbol), {}};
}

Result<ParseFunction> parser_function() {
  // A function-local static loads the library at most once, on the first call. A failed load is
  // kept and reported on every later call.
  static const Parser parser = load_parser();
  if (parser.parse == nullptr) return fail("cannot render markdown: " + parser.failure);
  return parser.parse;
}

}  // namespace

// Renders at the default width.
Result<std::string> render_markdown(std::string_view markdown) { return render_markdown(markdown, kDefaultWidth); }

Result<std::string> render_markdown(std::string_view markdown, std::size_t width) {
  // Input longer than MD_SIZE can count is refused before the cast below could truncate it.
  if (markdown.size() > MD_SIZE(-1)) return fail("cannot render markdown: the text is too long");
  auto parse = parser_function();
  if (!parse) return fail(parse.error());
  try {
    Builder builder;
    MD_PARSER parser{};
    // Tables and strikethrough are turned on, and MD_FLAG_NOHTML makes raw HTML read as text.
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_NOHTML;
    parser.enter_block = &Builder::enter_block;
    parser.leave_block = &Builder::leave_block;
    parser.enter_span = &Builder::enter_span;
    parser.leave_span = &Builder::leave_span;
    parser.text = &Builder::text;
    // The Builder's address is passed as userdata and reaches every callback as self.
    int rc = (*parse)(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &builder);
    // A callback failure is checked first: it also makes rc non-zero, and its message says more.
    if (builder.failure()) return fail("cannot render markdown: " + *builder.failure());
    if (rc != 0) return fail("cannot render markdown: the parser failed");
    std::unique_ptr<Block> doc = builder.take();
    Renderer renderer;
    // Rendering starts from the root at depth 0, with a width of at least 1.
    std::vector<std::string> lines = renderer.block(*doc, std::max<std::size_t>(width, 1), 0);
    std::string out;
    for (const std::string& l : lines) {
      out += l;
      // Every line, the last one included, ends in a newline.
      out += '\n';
    }
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("cannot render markdown: ") + e.what());
  }
}

}  // namespace vorn::markdown
