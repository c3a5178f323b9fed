/*
 * Checks KeyDecoder against fixed byte strings, comparing each case's expected keys as describe()
 * strings. Each case is fed whole, split into two pieces at every position, and one byte at a
 * time; the escape wait is modelled by decode expiring once after the last piece. Further tests
 * step through waiting() and wait_limit(), settle unfinished pastes with expire(), and feed pastes
 * large enough to reach kPasteLimit.
 */
#include "platform/tui/keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::tui {
namespace {

using K = KeyKind;

// Joins the describe() of each key with spaces, so a mismatch prints as readable names rather than
// Key fields.
std::string names(const std::vector<Key>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : " ") + describe(k);
  return out;
}

// The keys of the pieces fed one after another, each arriving before the
// escape wait ran out, and the wait running out after the last.
std::vector<Key> decode(const std::vector<std::string>& pieces) {
  KeyDecoder d;
  std::vector<Key> out;
  for (const auto& p : pieces) d.feed(p, out);
  // Only an escape wait is expired here. A paste still open stays in the decoder and yields
  // nothing, so every paste among the cases carries its end marker.
  if (d.waiting()) d.expire(out);
  return out;
}

struct Case {
  std::string name;
  std::string bytes;
  std::vector<Key> keys;
};

// Each case must give the same keys however its bytes are cut into feeds. This exercises the state
// carried between calls: an ESC, a CSI's parameters, a half UTF-8 character and a half-matched
// paste end marker.
TEST(KeyDecoder, BytesToKeysWholeAndSplitAtEveryByte) {
  const std::vector<Case> cases = {
      {"ascii", "a", {Key::typed("a")}},
      {"typed names stay text", "up", {Key::typed("u"), Key::typed("p")}},
      {"two-byte character", "\xC3\xA9", {Key::typed("\xC3\xA9")}},
      {"four-byte character", "\xF0\x9F\x98\x80", {Key::typed("\xF0\x9F\x98\x80")}},
      {"CR and LF are enter", "\r\n", {Key::of(K::enter), Key::of(K::enter)}},
      {"tab", "\t", {Key::of(K::tab)}},
      {"DEL is backspace", "\x7F", {Key::of(K::backspace)}},
      {"BS is ctrl+h", "\x08", {Key::control('h')}},
      {"C0 letters", "\x01\x17\x03", {Key::control('a'), Key::control('w'), Key::control('c')}},
      {"C0 beyond the letters", std::string("\0\x1C\x1D\x1E\x1F", 5),
       {Key::control('@'), Key::control('\\'), Key::control(']'), Key::control('^'), Key::control('_')}},
      {"ESC alone", "\x1B", {Key::of(K::esc)}},
      {"ESC ESC", "\x1B\x1B", {Key::of(K::esc), Key::of(K::esc)}},
      {"ESC ESC and an arrow", "\x1B\x1B[A", {Key::of(K::esc), Key::of(K::up)}},
      {"alt+f", "\x1B" "f", {Key::typed("f", true)}},
      {"alt+backspace", "\x1B\x7F", {Key::of(K::backspace, true)}},
      {"alt and a character", "\x1B\xC3\xA9", {Key::typed("\xC3\xA9", true)}},
      {"ESC [ with nothing after is alt+[", "\x1B[", {Key::typed("[", true)}},
      {"ESC O with nothing after is alt+O", "\x1BO", {Key::typed("O", true)}},
      {"CSI arrows", "\x1B[A\x1B[B\x1B[C\x1B[D",
       {Key::of(K::up), Key::of(K::down), Key::of(K::right), Key::of(K::left)}},
      {"SS3 arrows", "\x1BOA\x1BOB\x1BOC\x1BOD",
       {Key::of(K::up), Key::of(K::down), Key::of(K::right), Key::of(K::left)}},
      {"home and end", "\x1B[H\x1B[F\x1BOH\x1BOF\x1B[1~\x1B[4~\x1B[7~\x1B[8~",
       {Key::of(K::home), Key::of(K::end), Key::of(K::home), Key::of(K::end), Key::of(K::home), Key::of(K::end),
        Key::of(K::home), Key::of(K::end)}},
      {"delete", "\x1B[3~", {Key::of(K::del)}},
      {"backtab", "\x1B[Z", {Key::of(K::backtab)}},
      {"backtab with a modifier swallowed", "\x1B[1;2Zx", {Key::typed("x")}},
      {"ctrl arrows", "\x1B[1;5C\x1B[1;5D", {Key::of(K::ctrl_right), Key::of(K::ctrl_left)}},
      {"alt arrows", "\x1B[1;3C\x1B[1;3D", {Key::of(K::right, true), Key::of(K::left, true)}},
      {"alt+delete and ctrl+delete", "\x1B[3;3~\x1B[3;5~", {Key::of(K::del, true), Key::of(K::ctrl_delete)}},
      {"cursor-position report", "\x1B[12;40R", {Key{.kind = K::cursor_position, .row = 12, .column = 40}}},
      {"F5 swallowed", "\x1B[15~x", {Key::typed("x")}},
      {"F1 swallowed", "\x1BOPx", {Key::typed("x")}},
      {"shifted arrow swallowed", "\x1B[1;2Ax", {Key::typed("x")}},
      {"SGR mouse report swallowed", "\x1B[<0;10;5Mx", {Key::typed("x")}},
      {"X10 mouse report swallowed", "\x1B[M #!x", {Key::typed("x")}},
      {"overlong parameters swallowed", "\x1B[" + std::string(100, '1') + "~x", {Key::typed("x")}},
      {"a control byte ends a sequence", "\x1B[1\x01", {Key::control('a')}},
      {"sequences between text", "a\x1B[Ab", {Key::typed("a"), Key::of(K::up), Key::typed("b")}},
      {"paste with CR, LF, tab and ESC", "\x1B[200~a\rb\nc\td\x1B" "e\x1B[201~",
       {Key::pasted("a\rb\nc\tde")}},
      {"paste holding part of its end marker", "\x1B[200~x\x1B[20y\x1B[201~", {Key::pasted("x[20y")}},
      {"paste of sequences stays text", "\x1B[200~\x1B[A\x1B[201~z", {Key::pasted("[A"), Key::typed("z")}},
      {"paste without C1 or invalid bytes", "\x1B[200~\xC2\x9B" "a\xFF\xC3\xA9\x1B[201~", {Key::pasted("a\xC3\xA9")}},
      {"invalid bytes dropped", "\xFF" "a\x80" "b", {Key::typed("a"), Key::typed("b")}},
      {"unfinished character dropped", "\xC3" "a\xE2\x82" "b", {Key::typed("a"), Key::typed("b")}},
      {"overlong form and surrogate dropped", "\xC0\xAF\xED\xA0\x80" "c", {Key::typed("c")}},
      {"C1 as UTF-8 dropped", "\xC2\x85" "d", {Key::typed("d")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = names(c.keys);
    EXPECT_EQ(names(decode({c.bytes})), want);
    // For ESC [ A this feeds ESC then "[A", and then ESC [ followed by "A"; both must still decode
    // to up.
    for (std::size_t i = 1; i < c.bytes.size(); ++i) {
      EXPECT_EQ(names(decode({c.bytes.substr(0, i), c.bytes.substr(i)})), want) << "split at " << i;
    }
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(names(decode(bytes)), want) << "byte by byte";
  }
}

// Walks one decoder through a ctrl+right sequence, a lone ESC and a paste start, checking which
// states ask the caller to wait and for how long.
TEST(KeyDecoder, WaitsOnlyWhileAnEscapeCouldStillBeEsc) {
  KeyDecoder d;
  std::vector<Key> out;
  d.feed("\x1B", out);
  EXPECT_TRUE(d.waiting());
  d.feed("[1;", out);
  // A sequence with parameters is no key by itself: it waits for its end.
  EXPECT_FALSE(d.waiting());
  d.feed("5C", out);
  EXPECT_EQ(names(out), "ctrl+right");

  // Once the sequence completes, the decoder is back in ground with nothing to wait for.
  EXPECT_EQ(d.wait_limit(), std::nullopt);
  d.feed("\x1B", out);
  EXPECT_EQ(d.wait_limit(), kEscapeWait);

  out.clear();
  // Completes the pending ESC as a paste start; inside a paste, only the paste wait applies.
  d.feed("[200~half", out);
  EXPECT_FALSE(d.waiting()) << "a paste is never cut by the escape wait";
  EXPECT_EQ(d.wait_limit(), kPasteWait);
  d.finish(out);
  EXPECT_EQ(names(out), "paste(half)") << "the input's end hands out what was pasted";
}

// A start marker whose end never comes: once the paste wait runs out, what was
// gathered is the paste, and the bytes after it are keys again.
TEST(KeyDecoder, APasteWithoutItsEndEndsWhenNothingMoreCame) {
  // In the last case, expire replays ESC [ 2 0 as keys. That leaves a CSI with parameters, which
  // is dropped rather than turned into alt+[.
  const std::vector<Case> cases = {
      {"text", "\x1B[200~half", {Key::pasted("half")}},
      {"nothing pasted", "\x1B[200~", {Key::pasted("")}},
      {"an unfinished character dropped", "\x1B[200~ab\xE2\x82", {Key::pasted("ab")}},
      {"ESC of the end marker is esc", "\x1B[200~ab\x1B", {Key::pasted("ab"), Key::of(K::esc)}},
      {"ESC [ of the end marker is alt+[", "\x1B[200~ab\x1B[", {Key::pasted("ab"), Key::typed("[", true)}},
      {"more of the end marker is dropped", "\x1B[200~ab\x1B[20", {Key::pasted("ab")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder d;
    std::vector<Key> out;
    d.feed(c.bytes, out);
    ASSERT_EQ(d.wait_limit(), kPasteWait);
    d.expire(out);
    EXPECT_EQ(names(out), names(c.keys));
    EXPECT_EQ(d.wait_limit(), std::nullopt);
    // A held() of zero shows expire left no buffer behind, neither the paste nor the replayed
    // marker's parameters.
    EXPECT_EQ(d.held(), 0u);
    out.clear();
    // Plain keys decoding right after show the decoder is back in ground and no longer inside the
    // paste.
    d.feed("x\x03\r\x1B[A", out);
    EXPECT_EQ(names(out), "text(x) ctrl+c enter up");
  }
}

TEST(KeyDecoder, ALargePasteIsOneKeyAndThePasteStaysBounded) {
  KeyDecoder d;
  std::vector<Key> out;
  const std::string body(64 * 1024, 'x');
  d.feed("\x1B[200~", out);
  // 4095-byte pieces do not divide 64 KiB evenly, so piece boundaries fall at varying offsets and
  // the last piece is 16 bytes.
  for (std::size_t i = 0; i < body.size(); i += 4095) d.feed(body.substr(i, 4095), out);
  d.feed("\x1B[201~", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, K::paste);
  EXPECT_EQ(out[0].text.size(), body.size());

  out.clear();
  d.feed("\x1B[200~", out);
  const std::string chunk(1024 * 1024, 'y');
  for (int i = 0; i < 6; ++i) {
    d.feed(chunk, out);
    // The paste stops growing at kPasteLimit; the extra 16 bytes allow for the smaller buffers
    // that held() also counts.
    EXPECT_LE(d.held(), kPasteLimit + 16);
  }
  d.feed("\x1B[201~" "z", out);
  ASSERT_EQ(out.size(), 2u);
  // Six MiB were sent, so the paste is cut to exactly kPasteLimit, and the 'z' after the end
  // marker decodes as an ordinary key.
  EXPECT_EQ(out[0].text.size(), kPasteLimit);
  EXPECT_EQ(names({out[1]}), "text(z)");
}

}  // namespace
}  // namespace vorn::tui
