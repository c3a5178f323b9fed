// What the program prints and with which exit status.
//
// Two error values end a command: output::Error (a message with a stable code,
// the exit status it causes and the HTTP status it came from) and ExitError (an
// exit status alone; printed as nothing). Both travel inside vorn::Error and are
// found with Error::find<output::Error>() / find<output::ExitError>().
//
// Writer is the one way commands print: human lines or the JSON envelope on
// standard output, failures on standard error. SafeText keeps service-supplied
// text from moving the cursor, changing colours or starting lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"

namespace vorn::output {

namespace code {
inline constexpr std::string_view kInvalidArguments = "invalid_arguments";
inline constexpr std::string_view kInteractiveRequired = "interactive_required";
inline constexpr std::string_view kConfirmationRequired = "confirmation_required";
inline constexpr std::string_view kAuthenticationRequired = "authentication_required";
inline constexpr std::string_view kInvalidResponse = "invalid_response";
inline constexpr std::string_view kNetworkError = "network_error";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kAPIError = "api_error";
}  // namespace code

struct Error {
  std::string message;
  std::string code;
  int exit_code = 1;
  int status_code = 0;  // HTTP status it came from; 0 when none
};

struct ExitError {
  int status = 1;
};

// A vorn::Error carrying an output::Error; its text is the message.
vorn::Error make_error(std::string message, std::string_view code, int exit_code, int status_code = 0);
vorn::Error make_error(Error detail);
// A vorn::Error carrying an ExitError; its text is "command exited with status %d".
vorn::Error exit_error(int status);

// Writes the value as compact JSON and one newline in a single write.
Status write_json(io::Writer& w, const json::Value& value, bool escape_html = false);
// The same, encoded in `buffer` (cleared first), so that a caller writing many
// large values keeps one buffer for all of them.
Status write_json(io::Writer& w, const json::Value& value, std::string& buffer, bool escape_html = false);

std::string safe_text(std::string_view text);
// As safe_text, but line feeds pass: for the operator's multi-line text.
std::string safe_operator_text(std::string_view text);

class Writer {
 public:
  Writer(io::Writer& out, io::Writer& err, bool json) : out_(&out), err_(&err), json_(json) {}

  bool json() const { return json_; }

  // JSON mode: {"success":true, ...fields} with keys sorted. Human mode: each line
  // through safe_text on its own line.
  Status fields(const json::Value& fields, const std::vector<std::string>& lines) const;
  // JSON mode as fields(); human mode "✓ <message>".
  Status success(const json::Value& fields, std::string_view message) const;
  // The value on standard output whatever the mode (fixed records, stream frames).
  Status json_value(const json::Value& value) const;
  // The same, encoded in the caller's buffer, kept across the frames of a stream.
  Status json_value(const json::Value& value, std::string& buffer) const;
  // The failure on standard error; write failures are ignored, it is the last word.
  void failure(const Error& err) const;

  io::Writer& remote_stdout() const { return *out_; }
  io::Writer& remote_stderr() const { return *err_; }

 private:
  io::Writer* out_;
  io::Writer* err_;
  bool json_;
};

}  // namespace vorn::output
