// Keys from the bytes a terminal sends.
//
// The decoder is fed whatever one read returned and hands back typed keys: a
// key is a kind, the text of a printable key, and whether Alt (ESC first) was
// held. Nothing is ever a name, so typing "up" gives three text keys and never
// the arrow. Sequences and characters split across reads are put back together;
// the state carried between reads is bounded whatever arrives, and every byte
// is looked at a bounded number of times.
//
// What comes out:
//   * text: one printable code point (never a control character, C1 included);
//     bytes that are no UTF-8 are dropped;
//   * CR and LF are enter, 0x09 tab, 0x7F backspace, 0x08 ctrl+h, every other C0
//     byte ctrl and its letter (0x00 "@", 0x1C-0x1F "\\", "]", "^", "_");
//   * ESC and a key is that key with alt; ESC alone is esc once nothing follows
//     within kEscapeWait (the caller waits, see waiting()), and ESC ESC is esc
//     followed by whatever the second ESC starts;
//   * CSI and SS3: arrows, home and end (H, F, 1~, 4~, 7~, 8~), delete (3~),
//     backtab (Z, what terminals send for shift+tab), ctrl+left/right (1;5D,
//     1;5C), alt+left/right (1;3D, 1;3C), alt+delete (3;3~),
//     ctrl+delete (3;5~), and a cursor-position report (row;colR) as its own
//     kind; every other sequence (function keys, mouse reports) is swallowed;
//   * a bracketed paste (ESC[200~ ... ESC[201~) is one paste whose text keeps
//     CR, LF and tab but no other control character. A paste whose end marker
//     does not come within kPasteWait of its last byte is handed out as it
//     stands (the caller waits, see wait_limit()), and what follows is keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::tui {

enum class KeyKind {
  text,
  paste,
  enter,
  tab,
  backtab,  // shift+tab
  backspace,
  del,
  esc,
  up,
  down,
  left,
  right,
  home,
  end,
  ctrl_left,
  ctrl_right,
  ctrl_delete,
  ctrl,             // with `ctrl` the letter: 'a'..'z', '@', '\\', ']', '^', '_'
  cursor_position,  // a reply to ESC[6n: `row` and `column`, from 1
};

struct Key {
  KeyKind kind = KeyKind::text;
  std::string text;  // text: one code point; paste: the pasted text
  char ctrl = 0;
  bool alt = false;
  int row = 0;
  int column = 0;

  static Key of(KeyKind kind, bool alt = false) { return Key{.kind = kind, .alt = alt}; }
  static Key typed(std::string text, bool alt = false) {
    return Key{.kind = KeyKind::text, .text = std::move(text), .alt = alt};
  }
  static Key control(char letter, bool alt = false) { return Key{.kind = KeyKind::ctrl, .ctrl = letter, .alt = alt}; }
  static Key pasted(std::string text) { return Key{.kind = KeyKind::paste, .text = std::move(text)}; }

  bool is(KeyKind k) const { return kind == k && !alt; }
  bool is_ctrl(char letter) const { return kind == KeyKind::ctrl && ctrl == letter && !alt; }

  friend bool operator==(const Key&, const Key&) = default;
};

// "ctrl+w", "alt+f", "up", "text(é)", "paste(…)": for test messages and logs.
std::string describe(const Key& key);

// How long a lone ESC waits for the rest of a sequence before it is the Esc
// key. Terminals send a sequence in one write, so this only ever delays Esc.
inline constexpr std::chrono::milliseconds kEscapeWait{50};

// How long an open paste waits for its next byte before it is taken as ended.
// A terminal sends a paste in one burst, so only a stray start marker whose end
// never comes waits this long; until then every key is part of the paste.
inline constexpr std::chrono::milliseconds kPasteWait{1000};

// The most a paste keeps; what follows, up to the paste's end, is dropped.
inline constexpr std::size_t kPasteLimit = 4 * 1024 * 1024;

class KeyDecoder {
 public:
  // Decodes the bytes, appending every key they complete.
  void feed(std::string_view bytes, std::vector<Key>& out);
  // True when an ESC-started sequence waits for its next byte and could still
  // be the Esc key (or Alt with "[" or "O"): wait up to kEscapeWait for more
  // input, and call expire() when none came.
  bool waiting() const;
  // How long to wait for more input before expire() is due: kEscapeWait while
  // waiting(), kPasteWait inside a paste, none otherwise.
  std::optional<std::chrono::milliseconds> wait_limit() const;
  // Nothing more came within wait_limit(): a pending ESC is esc, ESC [ and
  // ESC O are alt+[ and alt+O, an unfinished sequence is dropped, and an open
  // paste is handed out as it stands (with a part of its end marker read as
  // keys would be). A character in the middle of its bytes keeps waiting.
  void expire(std::vector<Key>& out);
  // The input ended: expire() (which hands out a paste still open), then an
  // unfinished character is dropped.
  void finish(std::vector<Key>& out);

  // The bytes carried between feeds, at most (for the fuzz target).
  std::size_t held() const { return paste_.size() + paste_utf8_.size() + utf8_.size() + params_.size(); }

 private:
  enum class State { ground, escape, csi, ss3, mouse, paste };

  void byte(unsigned char c, std::vector<Key>& out);
  void ground(unsigned char c, bool alt, std::vector<Key>& out);
  void csi_final(unsigned char final, std::vector<Key>& out);
  void paste_byte(unsigned char c, std::vector<Key>& out);
  void paste_text(unsigned char c);
  void end_paste(std::vector<Key>& out);

  State state_ = State::ground;
  bool alt_ = false;             // an ESC came before the character being read
  std::string utf8_;             // the bytes of the character being read
  std::size_t utf8_need_ = 0;    // its length
  std::string params_;           // a CSI's parameter and intermediate bytes, cut at kParamLimit
  bool params_cut_ = false;
  int mouse_left_ = 0;           // bytes of an X10 mouse report still to skip
  std::string paste_;            // a paste so far, without its control characters
  std::string paste_utf8_;       // a pasted character being read
  std::size_t paste_utf8_need_ = 0;
  std::size_t end_matched_ = 0;  // bytes of the paste's end marker seen
  bool paste_cut_ = false;
};

}  // namespace vorn::tui
