// Base64 both ways: the standard alphabet with padding (request bodies, proxy
// credentials) and the URL-safe alphabet without it (the parts of a token).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::io {

// Standard alphabet, padded to whole groups of four.
std::string base64_encode(std::string_view data);
// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::string_view data);
// URL-safe alphabet without padding; a padding character, any byte outside the
// alphabet or a dangling single character gives none.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vorn::io
