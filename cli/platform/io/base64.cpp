/*
 * Encodes bytes as base64, either in the standard alphabet with padding or in the URL-safe
 * alphabet without it, and decodes the URL-safe form back to bytes.
 */
#include "platform/io/base64.hpp"

#include <cstdint>

namespace vorn::io {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each three bytes form 24 bits that are cut into four 6-bit indexes into the alphabet.
std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four characters, so 4 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A one-byte tail gives two digits plus "==" and a two-byte tail three digits plus "=". For
  // example, "f" becomes "Zg==".
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  unsigned v = static_cast<unsigned char>(data[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// The inverse of kUrl; '=', '+', '/' and every other character give -1.
int url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view data) { return encode(data, kStandard, true); }

std::string base64url_encode(std::string_view data) { return encode(data, kUrl, false); }

std::optional<std::string> base64url_decode(std::string_view text) {
  // A length of 4k+1 leaves a single 6-bit digit, too few bits to make a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  // Each digit adds 6 bits, and every time 8 are waiting the top byte is emitted. Older bits shift
  // out of acc unused, and the 2 or 4 bits left at the end are dropped.
  for (char c : text) {
    int d = url_digit(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace vorn::io
