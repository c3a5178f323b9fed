// The service's record of one remote path, as `files stat`, `files mkdir` and
// `files list` receive it, and the line that shows it.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// Checks that `value` is a file record: an object whose name, type, mode and
// mtime are strings that are not blank and whose size, uid and gid are whole
// numbers. Returns the object itself, unchanged, extra members included. A
// failure is invalid_response naming "<label>.<key>" (the first one, in that
// order of keys).
Result<json::Value> decode_file_info(const json::Value& value, std::string_view label);

// "name  type  N bytes  mode  uid:gid  modified" for a checked record, the
// strings as the service sent them and the time in the UTC form.
std::string file_info_line(const json::Value& info);

// The reply of `files write`: a non-blank path and a whole size.
struct FileWrite {
  std::string path;
  std::int64_t size = 0;
};
Result<FileWrite> decode_file_write(const json::Value& reply);

}  // namespace vorn::command
