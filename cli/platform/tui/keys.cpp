/*
 * Turns the bytes a terminal sends into Key values, one byte at a time. feed passes each byte to
 * byte(), which dispatches on state_: ground handles plain bytes and UTF-8; CSI and SS3 parameters
 * are gathered until a final byte that csi_final or the SS3 switch maps to a key; X10 mouse report
 * bytes are skipped; and bracketed paste bytes go through paste_byte and paste_text until
 * end_paste emits a single paste key. Everything a half-read sequence or character needs is kept
 * in the decoder's members between feeds. The caller handles the timeouts: wait_limit says how
 * long to wait, expire settles a pending ESC or an open paste, and finish ends the input.
 */
#include "platform/tui/keys.hpp"

#include <charconv>

namespace vorn::tui {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
// Longer parameter lists than any key sends are swallowed without being kept.
constexpr std::size_t kParamLimit = 16;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Gives the total length of a character from its lead byte, or 0 for bytes that cannot start one
// here. Those are 0x80-0xC1 (continuations, plus C0 and C1, which could only begin overlong
// two-byte forms) and 0xF5-0xFF (past U+10FFFF). Overlong three- and four-byte forms and
// surrogates still get a length here and are rejected by decode.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The code point of a complete sequence, or -1 for an overlong form, a
// surrogate or a value past U+10FFFF.
long decode(std::string_view s) {
  // Masks each byte's marker bits and shifts the payloads together; min is the smallest value that
  // needs this many bytes. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so it
  // decodes to U+00E9. E0 80 80 gives 0, below 0x800, so -1. ED A0 80 gives 0xD800, a surrogate,
  // so -1.
  auto b = [&](std::size_t i) { return static_cast<unsigned long>(static_cast<unsigned char>(s[i])); };
  unsigned long cp = 0;
  unsigned long min = 0;
  switch (s.size()) {
    case 2: cp = (b(0) & 0x1F) << 6 | (b(1) & 0x3F); min = 0x80; break;
    case 3: cp = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F); min = 0x800; break;
    case 4: cp = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F); min = 0x10000; break;
    default: return -1;
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return static_cast<long>(cp);
}

bool c1(long cp) { return cp >= 0x80 && cp <= 0x9F; }

// Maps a C0 byte to its ctrl letter: 0x01-0x1A become 'a'-'z', so 0x17 is 'w' and 0x08 is 'h'.
// ground handles ESC, CR, LF and tab before calling this, so of the bytes above 0x1A only 0x1F
// reaches the default.
char control_letter(unsigned char c) {
  if (c == 0x00) return '@';
  if (c <= 0x1A) return static_cast<char>('a' + c - 1);
  switch (c) {
    case 0x1C: return '\\';
    case 0x1D: return ']';
    case 0x1E: return '^';
    default: return '_';
  }
}

// "row;column" with both numbers from 1.
bool position(std::string_view params, int& row, int& column) {
  // Needs one ';' with each side parsing in full as a positive int. "12;40" gives row 12 and
  // column 40. "12;", "0;5" and "12;40;1" all fail; the last fails because from_chars stops before
  // the ';' in "40;1".
  auto semi = params.find(';');
  if (semi == std::string_view::npos) return false;
  auto number = [](std::string_view s, int& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && v > 0;
  };
  return number(params.substr(0, semi), row) && number(params.substr(semi + 1), column);
}

}  // namespace

std::string describe(const Key& key) {
  std::string name = key.alt ? "alt+" : "";
  switch (key.kind) {
    case KeyKind::text: return name + "text(" + key.text + ")";
    case KeyKind::paste: return name + "paste(" + key.text + ")";
    case KeyKind::enter: return name + "enter";
    case KeyKind::tab: return name + "tab";
    case KeyKind::backtab: return name + "backtab";
    case KeyKind::backspace: return name + "backspace";
    case KeyKind::del: return name + "delete";
    case KeyKind::esc: return name + "esc";
    case KeyKind::up: return name + "up";
    case KeyKind::down: return name + "down";
    case KeyKind::left: return name + "left";
    case KeyKind::right: return name + "right";
    case KeyKind::home: return name + "home";
    case KeyKind::end: return name + "end";
    case KeyKind::ctrl_left: return name + "ctrl+left";
    case KeyKind::ctrl_right: return name + "ctrl+right";
    case KeyKind::ctrl_delete: return name + "ctrl+delete";
    case KeyKind::ctrl: return name + "ctrl+" + std::string(1, key.ctrl);
    case KeyKind::cursor_position:
      return name + "position(" + std::to_string(key.row) + ";" + std::to_string(key.column) + ")";
  }
  return name + "?";
}

void KeyDecoder::feed(std::string_view bytes, std::vector<Key>& out) {
  for (char c : bytes) byte(static_cast<unsigned char>(c), out);
}

bool KeyDecoder::waiting() const {
  // A CSI counts as waiting only while nothing has followed its '['. ESC [ alone can still become
  // alt+[, but once a parameter byte has come, expire would just drop the sequence. SS3 counts as
  // waiting even when it holds parameter bytes.
  return state_ == State::escape || state_ == State::ss3 || (state_ == State::csi && params_.empty() && !params_cut_);
}

std::optional<std::chrono::milliseconds> KeyDecoder::wait_limit() const {
  if (state_ == State::paste) return kPasteWait;
  if (waiting()) return kEscapeWait;
  return std::nullopt;
}

// Ground and mouse states return without resetting anything, so a half-read UTF-8 character and an
// X10 report still being skipped both survive this call.
void KeyDecoder::expire(std::vector<Key>& out) {
  switch (state_) {
    case State::paste: {
      // The paste ends here. A start of its end marker that came last is read
      // as it would be outside a paste, and given up on as any unfinished
      // sequence is.
      const std::size_t marker = end_matched_;
      end_paste(out);
      for (std::size_t i = 0; i < marker; ++i) byte(static_cast<unsigned char>(kPasteEnd[i]), out);
      // Runs at most once more. The replayed prefix is at most ESC [ 2 0 1, which cannot open
      // another paste, so this call only settles an escape or CSI state. ESC [ leaves an empty
      // CSI, which gives alt+[. ESC [ 2 0 leaves the parameters "20", which are dropped.
      expire(out);
      return;
    }
    case State::escape: out.push_back(Key::of(KeyKind::esc)); break;
    case State::csi:
      if (params_.empty() && !params_cut_) out.push_back(Key::typed("[", true));
      break;
    case State::ss3: out.push_back(Key::typed("O", true)); break;
    default: return;
  }
  state_ = State::ground;
  params_.clear();
  params_cut_ = false;
}

void KeyDecoder::finish(std::vector<Key>& out) {
  expire(out);
  state_ = State::ground;
  params_.clear();
  params_cut_ = false;
  mouse_left_ = 0;
  utf8_.clear();
  utf8_need_ = 0;
  alt_ = false;
}

void KeyDecoder::byte(unsigned char c, std::vector<Key>& out) {
  switch (state_) {
    case State::paste: paste_byte(c, out); return;
    case State::mouse:
      // An X10 report's three bytes are raw values, any of them ESC or a letter.
      if (--mouse_left_ <= 0) state_ = State::ground;
      return;
    case State::csi:
    case State::ss3:
      // Parameter and intermediate bytes 0x20-0x3F include digits, ';', '<' and '?', so an SGR
      // mouse report's "<0;10;5" is gathered like any other. Bytes past kParamLimit are dropped
      // but set params_cut_, so a hundred '1's before '~' produce no key at all.
      if (c >= 0x20 && c <= 0x3F) {
        if (params_.size() < kParamLimit) {
          params_.push_back(static_cast<char>(c));
        } else {
          params_cut_ = true;
        }
        return;
      }
      if (c >= 0x40 && c <= 0x7E) {
        const bool csi = state_ == State::csi;
        // state_ returns to ground before csi_final runs because csi_final may switch it to mouse
        // or paste; setting it afterwards would undo that switch.
        state_ = State::ground;
        if (csi) {
          csi_final(c, out);
        } else if (params_.empty()) {
          // ESC O and a letter: the arrows and home/end of the application
          // cursor mode; F1 to F4 and the keypad are swallowed.
          switch (c) {
            case 'A': out.push_back(Key::of(KeyKind::up)); break;
            case 'B': out.push_back(Key::of(KeyKind::down)); break;
            case 'C': out.push_back(Key::of(KeyKind::right)); break;
            case 'D': out.push_back(Key::of(KeyKind::left)); break;
            case 'H': out.push_back(Key::of(KeyKind::home)); break;
            case 'F': out.push_back(Key::of(KeyKind::end)); break;
            default: break;
          }
        }
        params_.clear();
        params_cut_ = false;
        return;
      }
      // A control byte or one past ASCII ends the sequence unfinished; the byte
      // itself starts over, so nothing is looked at more than twice.
      state_ = State::ground;
      params_.clear();
      params_cut_ = false;
      ground(c, false, out);
      return;
    case State::escape:
      if (c == '[') {
        state_ = State::csi;
        return;
      }
      if (c == 'O') {
        state_ = State::ss3;
        return;
      }
      if (c == 0x1B) {
        // Esc pressed twice: the first is Esc, the second starts anew.
        out.push_back(Key::of(KeyKind::esc));
        return;
      }
      // Any other byte becomes the key it would be alone, with alt set. ESC f is alt+f, and ESC
      // 0x7F is alt+backspace. ESC followed by a UTF-8 lead gives that character with alt once its
      // last byte arrives.
      state_ = State::ground;
      ground(c, true, out);
      return;
    case State::ground: ground(c, false, out); return;
  }
}

void KeyDecoder::ground(unsigned char c, bool alt, std::vector<Key>& out) {
  if (utf8_need_ > 0) {
    if (continuation(c)) {
      utf8_.push_back(static_cast<char>(c));
      if (utf8_.size() < utf8_need_) return;
      long cp = decode(utf8_);
      // Uses alt_, saved with the lead byte, because the continuation bytes always arrive with alt
      // false. Characters that decode rejects, or that are C1 controls, produce no key.
      if (cp >= 0 && !c1(cp)) out.push_back(Key::typed(utf8_, alt_));
      utf8_.clear();
      utf8_need_ = 0;
      alt_ = false;
      return;
    }
    // Not a continuation: the unfinished character is dropped and this byte
    // read as a new one.
    utf8_.clear();
    utf8_need_ = 0;
    alt_ = false;
  }
  if (c == 0x1B) {
    state_ = State::escape;
    return;
  }
  if (c == '\r' || c == '\n') {
    out.push_back(Key::of(KeyKind::enter, alt));
  } else if (c == '\t') {
    out.push_back(Key::of(KeyKind::tab, alt));
  } else if (c == 0x7F) {
    out.push_back(Key::of(KeyKind::backspace, alt));
  } else if (c < 0x20) {
    out.push_back(Key::control(control_letter(c), alt));
  } else if (c < 0x7F) {
    out.push_back(Key::typed(std::string(1, static_cast<char>(c)), alt));
  } else if (std::size_t need = utf8_length(c); need > 0) {
    utf8_.assign(1, static_cast<char>(c));
    utf8_need_ = need;
    alt_ = alt;
  }
  // Any other byte is no UTF-8 lead and is dropped.
}

void KeyDecoder::csi_final(unsigned char final, std::vector<Key>& out) {
  if (params_cut_) return;
  const std::string_view p = params_;
  // No parameter or "1" gives the plain key. "1;5" gives the ctrl kind only where one exists, so
  // ctrl+up and ctrl+down are swallowed. "1;3" gives the key with alt. Other modifiers, such as
  // "1;2" for shift, emit nothing.
  auto arrow = [&](KeyKind plain, KeyKind ctrl) {
    if (p.empty() || p == "1") {
      out.push_back(Key::of(plain));
    } else if (p == "1;5" && ctrl != plain) {
      out.push_back(Key::of(ctrl));
    } else if (p == "1;3") {
      out.push_back(Key::of(plain, true));
    }
  };
  switch (final) {
    case 'A': arrow(KeyKind::up, KeyKind::up); return;
    case 'B': arrow(KeyKind::down, KeyKind::down); return;
    case 'C': arrow(KeyKind::right, KeyKind::ctrl_right); return;
    case 'D': arrow(KeyKind::left, KeyKind::ctrl_left); return;
    case 'H':
      if (p.empty() || p == "1") out.push_back(Key::of(KeyKind::home));
      return;
    case 'F':
      if (p.empty() || p == "1") out.push_back(Key::of(KeyKind::end));
      return;
    case 'Z':
      if (p.empty()) out.push_back(Key::of(KeyKind::backtab));
      return;
    case 'R': {
      int row = 0;
      int column = 0;
      if (position(p, row, column)) out.push_back(Key{.kind = KeyKind::cursor_position, .row = row, .column = column});
      return;
    }
    case 'M':
      if (p.empty()) {
        state_ = State::mouse;
        mouse_left_ = 3;
      }
      return;
    case '~':
      if (p == "1" || p == "7") out.push_back(Key::of(KeyKind::home));
      if (p == "4" || p == "8") out.push_back(Key::of(KeyKind::end));
      if (p == "3") out.push_back(Key::of(KeyKind::del));
      if (p == "3;3") out.push_back(Key::of(KeyKind::del, true));
      if (p == "3;5") out.push_back(Key::of(KeyKind::ctrl_delete));
      if (p == "200") {
        state_ = State::paste;
        paste_.clear();
        paste_cut_ = false;
        end_matched_ = 0;
      }
      return;
    default: return;
  }
}

void KeyDecoder::paste_byte(unsigned char c, std::vector<Key>& out) {
  // Trace of x ESC [ 2 0 y: x is stored as text, and ESC [ 2 0 move end_matched_ to 4. Then y
  // mismatches, so ESC [ 2 0 are flushed through paste_text, which drops the ESC, and y follows.
  // The paste so far is "x[20y".
  if (static_cast<char>(c) == kPasteEnd[end_matched_]) {
    if (++end_matched_ == kPasteEnd.size()) end_paste(out);
    return;
  }
  if (end_matched_ > 0) {
    // Only the marker's first byte is ESC, so after a mismatch the marker can
    // only start again at this byte.
    for (std::size_t i = 0; i < end_matched_; ++i) paste_text(static_cast<unsigned char>(kPasteEnd[i]));
    end_matched_ = 0;
    if (static_cast<char>(c) == kPasteEnd[0]) {
      end_matched_ = 1;
      return;
    }
  }
  paste_text(c);
}

// Filters one paste byte the way ground does, using its own UTF-8 buffer, and appends through
// keep. keep refuses any piece that would take paste_ past kPasteLimit, then refuses everything
// until the paste ends. The paste is therefore a prefix of what came, and a multi-byte character
// is kept whole or not at all. Six MiB of 'y' keeps exactly 4 MiB.
void KeyDecoder::paste_text(unsigned char c) {
  auto keep = [&](std::string_view s) {
    if (paste_cut_ || paste_.size() + s.size() > kPasteLimit) {
      paste_cut_ = true;
      return;
    }
    paste_.append(s);
  };
  if (paste_utf8_need_ > 0) {
    if (continuation(c)) {
      paste_utf8_.push_back(static_cast<char>(c));
      if (paste_utf8_.size() < paste_utf8_need_) return;
      long cp = decode(paste_utf8_);
      if (cp >= 0 && !c1(cp)) keep(paste_utf8_);
      paste_utf8_.clear();
      paste_utf8_need_ = 0;
      return;
    }
    paste_utf8_.clear();
    paste_utf8_need_ = 0;
  }
  if (c == '\r' || c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
    const char ch = static_cast<char>(c);
    keep(std::string_view(&ch, 1));
  } else if (std::size_t need = utf8_length(c); need > 0) {
    paste_utf8_.assign(1, static_cast<char>(c));
    paste_utf8_need_ = need;
  }
}

void KeyDecoder::end_paste(std::vector<Key>& out) {
  // The moved-from string is valid but unspecified, so clear() makes it empty for the next paste.
  out.push_back(Key::pasted(std::move(paste_)));
  paste_.clear();
  paste_utf8_.clear();
  paste_utf8_need_ = 0;
  paste_cut_ = false;
  end_matched_ = 0;
  state_ = State::ground;
}

}  // namespace vorn::tui
