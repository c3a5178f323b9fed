// Escaping of outside input placed into request paths and query strings.
//
// Every path segment or query component built from an argument or from a value
// the service sent goes through these, so no input can add a segment, a query or
// a fragment. A segment that is exactly "." or ".." is refused before any request:
// a proxy or server that normalises paths would otherwise turn
// DELETE /api/computers/box/terminals/.. into DELETE /api/computers/box.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace vorn::api {

// Percent-encodes a path segment: letters, digits, "-", "_", ".", "~" and the
// sub-delimiters ":", "@", "&", "=", "+", "$" stay; everything else (including
// "/", ";", ",", "?", blanks and non-ASCII bytes) is written as %XX.
std::string escape_path_segment(std::string_view segment);

// Percent-encodes a query component: as a segment, but every reserved character
// is encoded and a blank becomes "+".
std::string escape_query(std::string_view component);

// The escaped segment of a value the user gave; "." and ".." fail with
// invalid_arguments (status 2): `invalid <label> "..": "." and ".." are not names`.
Result<std::string> path_segment(std::string_view value, std::string_view label);

// The escaped segment of a value the service sent; "." and ".." fail as an invalid
// response naming the field: "server returned invalid response: <label>".
Result<std::string> response_path_segment(std::string_view value, std::string_view label);

}  // namespace vorn::api
