// libFuzzer target: whatever the bytes and however they are split into reads,
// a text key is one printable code point, a paste holds no control character
// but CR, LF and tab, the state carried between reads stays bounded, and the
// keys do not depend on where the reads were split (the escape wait aside,
// which only ever runs out after the last piece here).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/keys.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool printable(std::string_view s, bool breaks_allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && !(breaks_allowed && (c == '\r' || c == '\n' || c == '\t'))) return false;
    if (c == 0x7F) return false;
    // C1 as UTF-8: C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  return true;
}

std::vector<vorn::tui::Key> decode(std::string_view bytes, std::size_t piece) {
  vorn::tui::KeyDecoder d;
  std::vector<vorn::tui::Key> keys;
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    d.feed(bytes.substr(i, piece), keys);
    check(d.held() <= vorn::tui::kPasteLimit + 64);
  }
  d.finish(keys);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn::tui::KeyKind;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto whole = decode(bytes, bytes.size() + 1);
  for (const auto& k : whole) {
    if (k.kind == KeyKind::text) {
      check(!k.text.empty() && k.text.size() <= 4);
      check(printable(k.text, false));
    }
    if (k.kind == KeyKind::paste) check(printable(k.text, true));
  }
  check(decode(bytes, 1) == whole);
  check(decode(bytes, 3) == whole);
  return 0;
}
