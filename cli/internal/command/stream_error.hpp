// The end of a newline-delimited JSON stream that failed.
//
// Once a command in JSON mode has written stream frames, a failure must not
// appear on standard error as the usual envelope: a reader of the stream would
// never see it. It ends the stream instead, as one error frame on standard output.
#pragma once

#include <string_view>

#include "internal/output/output.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// {"type":"error","success":false,"code":<code>,"error":<message>}, keys in that order.
json::Value error_frame(std::string_view code, std::string_view message);

// Outside JSON mode, or before any frame was written, the error unchanged.
// Otherwise the normalised failure is written as an error frame (a failed write
// is ignored) and the result is a bare ExitError with its exit status, so that
// nothing more is printed.
vorn::Error streamed_error(const output::Writer& out, bool frames_written, const vorn::Error& err);

}  // namespace vorn::command
