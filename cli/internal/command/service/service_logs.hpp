// The log of a computer's durable service: the service replays and follows its
// output as newline-delimited JSON frames; each is checked and written the
// moment its line arrives, raw in human mode and as a frame per line in JSON
// mode. There is no reconnect: the stream lasts until the service ends it or
// the command is cancelled.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "internal/command/output_frame.hpp"
#include "internal/output/output.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// "logs [computer]" with --follow, --tail, --since and --timestamps.
std::unique_ptr<cli::Command> service_logs(const Dependencies& deps);

// GET <computer>/service/logs?<query> as a stream, its frames through `out`.
Status stream_service_logs(const Context& ctx, const api::Client& client, const output::Writer& out,
                           std::string_view computer, std::string_view query, bool follow, bool timestamps);

// The frame loop over the body of that stream. Success, an ExitError of 1 when
// the last exit or error frame reports a failure, or the stream's failure (in
// JSON mode once frames were handled, an error frame on standard output).
Status read_service_log(const Context& ctx, io::Reader& body, const output::Writer& out, bool follow,
                        bool timestamps);

// Checks one decoded frame against the rules of its (trimmed) type.
Status validate_service_log_frame(const json::Value& frame, std::string_view type);

// JSON mode: output frames as sent, exit frames with `success`, error frames as
// the error frame record; one compact line each on standard output. `writer` is
// kept from frame to frame, so a stream of big frames is encoded without an
// allocation per frame.
Status write_service_frame(const output::Writer& out, const OutputFrame& frame, std::string_view type,
                           FrameWriter& writer);

// Human mode: the output bytes unchanged, errors and ring drops on standard
// error, each with "[<timestamp>] " in front when `timestamps` asks for it.
Status render_service_frame(const output::Writer& out, const OutputFrame& frame, std::string_view type,
                            bool timestamps, FrameWriter& writer);

// "server returned an invalid service log frame" and the like: an error frame
// and status 1 in JSON mode once the stream started, an invalid_response
// failure otherwise.
vorn::Error service_log_failure(const output::Writer& out, bool started, std::string_view message);

// A cancelled stream: the interrupted frame and status 130 in JSON mode once it
// started, the cancellation itself otherwise.
vorn::Error service_log_interruption(const Context& ctx, const output::Writer& out, bool started);

}  // namespace vorn::command
