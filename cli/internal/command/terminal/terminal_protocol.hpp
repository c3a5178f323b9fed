// The binary frame protocol of a remote terminal's WebSocket connection.
//
// Every frame, both ways, is one binary WebSocket message: a type byte, a 32-bit
// big-endian payload length and the payload. Output ids are unsigned 64-bit
// values taken straight from the bytes; they never pass through a double, so
// the id the client reports on resume is exactly the one the service sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::command {

namespace terminal_frame {
inline constexpr std::uint8_t kInput = 1;
inline constexpr std::uint8_t kResize = 2;
inline constexpr std::uint8_t kKeepAlive = 4;
inline constexpr std::uint8_t kDetach = 5;
inline constexpr std::uint8_t kAttached = 16;
inline constexpr std::uint8_t kOutput = 17;
inline constexpr std::uint8_t kExit = 18;
inline constexpr std::uint8_t kReplayGap = 19;
inline constexpr std::uint8_t kTakenOver = 20;
inline constexpr std::uint8_t kDisconnect = 21;
inline constexpr std::uint8_t kEnded = 22;
inline constexpr std::uint8_t kInputError = 23;
}  // namespace terminal_frame

// The type byte and the length field.
inline constexpr std::size_t kTerminalFrameHeader = 5;

struct TerminalFrame {
  std::uint8_t type = 0;
  std::string payload;
};

// The whole message for one frame.
std::string encode_terminal_frame(std::uint8_t type, std::string_view payload);

// One received message. Anything but a binary message of at least 5 bytes whose
// length field is exactly the rest fails with "terminal received a malformed frame".
Result<TerminalFrame> decode_terminal_frame(bool binary, std::string_view message);

// The payload of a resize frame: columns, then rows.
std::string terminal_resize_payload(std::uint32_t columns, std::uint32_t rows);

// Big-endian reads at an offset the caller has bounds-checked.
std::uint64_t read_u64_be(std::string_view bytes, std::size_t offset);
std::uint32_t read_u32_be(std::string_view bytes, std::size_t offset);

// How one connection ended.
enum class TerminalOutcomeKind { kExit, kEnded, kError, kDetach, kTakenOver, kDisconnect };

// "exit", "ended", "error", "detach", "taken_over", "disconnect".
std::string_view terminal_outcome_name(TerminalOutcomeKind kind);

struct TerminalOutcome {
  TerminalOutcomeKind kind = TerminalOutcomeKind::kDisconnect;
  std::string message;
  int exit_code = 0;
  bool attached = false;
  std::optional<std::uint64_t> last_output_id;
  // Input typed but not yet sent, oldest first, handed to the next connection.
  std::deque<std::string> unsent;
  // The size the unsent chunks take as input frames: each length plus 5.
  std::size_t unsent_bytes = 0;
};

struct TerminalFrameStep {
  bool stop = false;
  // When not stopping, only last_output_id is meaningful: the one to keep.
  TerminalOutcome outcome;
};

// Handles one frame received after attachment: output goes to `out` unchanged,
// the replay-gap warning to `err`.
TerminalFrameStep handle_terminal_frame(const TerminalFrame& frame, std::optional<std::uint64_t> last_output_id,
                                        io::Writer& out, io::Writer& err);

}  // namespace vorn::command
