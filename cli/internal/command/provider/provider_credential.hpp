// What a provider login's tool leaves behind, turned into the credential the
// service stores: the Claude token taken from the terminal without ever showing
// it, the newest refreshable Grok account, and a Pi file of one OAuth provider.
//
// Every credential here is a secret. None is logged, written to disk or put
// into a message; the only place one leaves memory is the body of the request
// that stores it, and redact_credentials keeps it out of an error that echoes
// that body.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::command {

// Every Anthropic OAuth token begins with this; its first sight ends the display.
inline constexpr std::string_view kClaudeTokenPrefix = "sk-ant-";
// The phrase claude setup-token shows the token under, in any mix of case.
inline constexpr std::string_view kClaudeTokenPhrase = "your oauth token";
// How much of an unfinished last line waits for more output, so that a marker
// still arriving is recognised before any of it is shown.
inline constexpr std::size_t kClaudeHoldBack = 64;

// The bytes with every escape sequence removed (an OSC up to its first BEL or
// ESC \, a DCS up to ESC \ on the same line, a CSI, a two-character escape),
// and of the rest only tab, line feed, carriage return and printable ASCII.
std::string strip_terminal_controls(std::string_view bytes);

// The remote output of claude's login: keeps every byte in memory and shows the
// user the cleaned text, complete lines at once, up to the token marker and
// nothing from there on. Safe to write from the connection's thread while the
// caller later calls finish().
class ClaudeOutput final : public io::Writer {
 public:
  explicit ClaudeOutput(io::Writer& destination) : destination_(destination) {}

  // Takes all the bytes; fails once a display write has failed, which ends the
  // terminal connection.
  Status write(std::string_view data) override;

  struct Finished {
    std::string cleaned;  // the whole transcript through strip_terminal_controls
    Status display;       // the first failure to show text, if any
  };
  // Shows whatever may still be shown and hands back the transcript.
  Finished finish();

 private:
  void flush(bool final);
  void write_visible(std::string_view text);

  std::mutex mu_;
  io::Writer& destination_;
  std::string transcript_;
  std::size_t displayed_ = 0;
  bool secret_ = false;
  std::optional<vorn::Error> output_err_;
};

// {"token":…,"type":"claude-code-oauth-token"} with the first token in the
// cleaned transcript; "claude setup-token completed without an OAuth token"
// (api_error, 1) without one.
Result<std::string> claude_credential_json(std::string_view cleaned);

// The Grok credential of the tool's auth.json: the account expiring last (by
// the text of expires_at; equal ones keep the file's order), which must name
// `issuer` (after one trailing "/" is dropped) and `client_id`, else the login
// "cannot be refreshed". An empty client_id refuses every file.
Result<std::string> normalize_grok_credential(std::string_view file, std::string_view issuer,
                                              std::string_view client_id);

// The Pi tool's auth.json: an object of exactly one object member, named after
// a supported Pi provider (the requested one when one was given) and of type
// "oauth".
Status validate_pi_credential(std::string_view file, std::string_view pi_provider);

// The error with every Claude token in its message, and every long string of
// `credential` (the stored JSON text), replaced by "[redacted]"; the same error
// when there was nothing to replace.
vorn::Error redact_credentials(const vorn::Error& err, std::string_view credential);

}  // namespace vorn::command
