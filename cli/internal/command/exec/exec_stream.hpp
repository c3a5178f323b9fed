// The streamed half of exec: the service answers with newline-delimited JSON
// frames while the remote process runs; each one is checked and written the
// moment its line arrives, and the end of the stream becomes the command's exit
// status or a stream failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/command/output_frame.hpp"
#include "internal/output/output.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// The longest frame line accepted; output chunks of a chatty process can be big.
inline constexpr std::size_t kMaxFrameLine = std::size_t{16} << 20;

// POST <computer path>/exec/stream with the body, frames written through `out`
// as they arrive. Success for a final status of 0, an ExitError for any other
// status, or the stream failure (an error frame on standard output in JSON mode
// once frames were handled).
Status stream_execution(const Context& ctx, const api::Client& client, const output::Writer& out,
                        const json::Value& body, std::string_view computer);

// What one handled frame means for the stream.
struct FrameOutcome {
  bool terminal = false;     // an exit or error frame
  std::int64_t status = 1;   // meaningful only when terminal
};

// Checks one decoded frame and writes it: raw output in human mode, a typed JSON
// frame in JSON mode, through `writer` (one for every frame of a stream), with
// the frame's output text moved out of it. A check failure is an
// api::Error with code invalid_response; in human mode the server's error frame
// is an api::Error with its code, status 1.
Result<FrameOutcome> write_execution_frame(const output::Writer& out, OutputFrame& frame, FrameWriter& writer);

// In JSON mode once the stream started: the error frame on standard output and a
// bare ExitError (or the write failure). Otherwise an api::Error for the dispatch.
vorn::Error stream_failure(const output::Writer& out, bool started, std::string_view code, int status,
                           std::string_view message);

// The service's "computer is not running" refusal, rewritten to name the command
// that fixes it; every other error unchanged.
vorn::Error clearer_execution_error(const vorn::Error& err, std::string_view computer);

// The status a remote exit code ends the process with. Codes that fit an int pass
// as they are (the entry keeps the low byte and turns a non-zero 0 into 1); wider
// ones are reduced the same way here so that no wide code truncates to success.
int remote_exit_status(std::int64_t exit_code);

}  // namespace vorn::command
