// Where `files read --output` puts what arrives.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::command {

// Copies `in` to the local file `path` as it arrives, so that the file is
// replaced only once the whole stream has been read: the bytes go to a 0600
// temporary file beside it, renamed over it at the end and removed on every
// other way out, which leaves a file that was there as it was. A symbolic link
// is followed first, so the file it names is the one replaced (a dangling one
// names the file to create). A regular file that is replaced keeps its
// permission bits; a new one gets 0600. Something that is no regular file or
// directory (a device, a FIFO) is written to directly, never replaced.
//
// Returns the number of bytes written. A failure of `in` is returned unchanged;
// every local failure is invalid_arguments, "failed to write output file: " and
// the system's message.
Result<std::uint64_t> write_output_file(io::Reader& in, const std::string& path);

}  // namespace vorn::command
