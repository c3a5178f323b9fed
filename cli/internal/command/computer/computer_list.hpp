// The pieces of `list` that are worth testing on their own: the table, the hints
// under it and the NDJSON watch stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/output/output.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// The human table of validated computer records, rows joined by line feeds: NAME,
// STATE, ACCESS, NETWORK (and DELETES when any computer has a deletion time),
// every cell padded by three blanks. When `width` is at least 1 and narrower than
// the table, each computer becomes two lines instead and there is no header.
Result<std::string> computer_table(const std::vector<json::Value>& computers, bool color, int width);

// At most three next steps, as typed in the account shell: "cd <first running>",
// "wake <first cold>", then always "mkdir <name>".
Result<std::vector<std::string>> computer_next_commands(const std::vector<json::Value>& computers);

// A --watch value in seconds (fractions allowed) as nanoseconds; anything that is
// not a number from 1 to 2147483 is invalid_arguments.
Result<std::int64_t> watch_interval(std::string_view text);

// Writes one snapshot line per interval until the context ends (then the
// interrupted frame and exit status 130) or a request or reply fails.
Status watch_computers(const Context& ctx, const api::Client& client, const output::Writer& out,
                       std::int64_t interval_ns);

// Before the first snapshot the error unchanged; after it, the error frame on
// standard output and a bare exit status.
vorn::Error watch_computer_failure(const output::Writer& out, bool wrote_snapshot, const vorn::Error& err);

}  // namespace vorn::command
