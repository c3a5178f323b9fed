/*
 * Ends a JSON stream that already has frames with one error frame on standard output, and turns
 * the failure into a bare exit status.
 */
#include "internal/command/stream_error.hpp"

#include <string>

#include "internal/command/command.hpp"

namespace vorn::command {

json::Value error_frame(std::string_view code, std::string_view message) {
  return json::Value::record(
      {{"type", "error"}, {"success", false}, {"code", std::string(code)}, {"error", std::string(message)}});
}

vorn::Error streamed_error(const output::Writer& out, bool frames_written, const vorn::Error& err) {
  if (!out.json() || !frames_written) return err;
  vorn::Error normalised = command_error(err);
  const auto* failure = normalised.find<output::Error>();
  // A bare exit status has no output::Error, so it is returned as it is and nothing is written.
  if (failure == nullptr) return normalised;
  (void)out.json_value(error_frame(failure->code, failure->message));
  return output::exit_error(failure->exit_code);
}

}  // namespace vorn::command
