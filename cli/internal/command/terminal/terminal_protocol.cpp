/*
 * Builds and parses the terminal's binary frames, and turns each received frame into a step that
 * either keeps the session going or stops it with an outcome. encode_terminal_frame and
 * decode_terminal_frame handle the 5-byte header of a type byte and a big-endian length.
 * handle_terminal_frame first checks that the fixed fields of a payload are present, then
 * dispatches on the type. The helpers stop_with and keep_going build its steps and carry forward
 * the output id to remember.
 */
#include "internal/command/terminal/terminal_protocol.hpp"


namespace vorn::command {

namespace {

void put_u32_be(std::string& out, std::uint32_t v) {
  // Shifts of 24, 16, 8 and 0 put the most significant byte first, so 5 becomes 00 00 00 05.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

TerminalFrameStep stop_with(TerminalOutcomeKind kind, int exit_code, std::string message,
                            std::optional<std::uint64_t> last_output_id) {
  TerminalFrameStep step;
  step.stop = true;
  step.outcome.kind = kind;
  step.outcome.exit_code = exit_code;
  step.outcome.message = std::move(message);
  step.outcome.last_output_id = last_output_id;
  return step;
}

// A step that does not stop, carrying only the output id that the caller keeps.
TerminalFrameStep keep_going(std::optional<std::uint64_t> last_output_id) {
  TerminalFrameStep step;
  step.outcome.last_output_id = last_output_id;
  return step;
}

}  // namespace

std::string encode_terminal_frame(std::uint8_t type, std::string_view payload) {
  std::string frame;
  frame.reserve(kTerminalFrameHeader + payload.size());
  frame.push_back(static_cast<char>(type));
  put_u32_be(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

Result<TerminalFrame> decode_terminal_frame(bool binary, std::string_view message) {
  // The size check runs before read_u32_be, which reads bytes 1 to 4. A 9-byte message passes only
  // with a length field of 4.
  if (!binary || message.size() < kTerminalFrameHeader ||
      read_u32_be(message, 1) != message.size() - kTerminalFrameHeader) {
    return fail("terminal received a malformed frame");
  }
  return TerminalFrame{static_cast<std::uint8_t>(message[0]), std::string(message.substr(kTerminalFrameHeader))};
}

std::string terminal_resize_payload(std::uint32_t columns, std::uint32_t rows) {
  std::string payload;
  put_u32_be(payload, columns);
  put_u32_be(payload, rows);
  return payload;
}

std::uint64_t read_u64_be(std::string_view bytes, std::size_t offset) {
  std::uint64_t v = 0;
  // Each byte is shifted in below the earlier ones; the unsigned char cast stops bytes above 0x7F
  // from sign-extending.
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

std::uint32_t read_u32_be(std::string_view bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

std::string_view terminal_outcome_name(TerminalOutcomeKind kind) {
  switch (kind) {
    case TerminalOutcomeKind::kExit: return "exit";
    case TerminalOutcomeKind::kEnded: return "ended";
    case TerminalOutcomeKind::kError: return "error";
    case TerminalOutcomeKind::kDetach: return "detach";
    case TerminalOutcomeKind::kTakenOver: return "taken_over";
    case TerminalOutcomeKind::kDisconnect: return "disconnect";
  }
  // Reached only for a value that is not one of the listed enumerators.
  return "error";
}

TerminalFrameStep handle_terminal_frame(const TerminalFrame& frame, std::optional<std::uint64_t> last_output_id,
                                        io::Writer& out, io::Writer& err) {
  namespace t = terminal_frame;
  const std::string_view p = frame.payload;
  // Bytes each payload needs: output has an 8-byte id; exit adds a 4-byte status; a replay gap
  // adds 8 bytes dropped and a 4-byte frame count. Other types need none.
  std::size_t needed = 0;
  switch (frame.type) {
    case t::kOutput: needed = 8; break;
    case t::kExit: needed = 12; break;
    case t::kReplayGap: needed = 20; break;
    default: break;
  }
  if (p.size() < needed) {
    return stop_with(TerminalOutcomeKind::kError, 1, "terminal received a truncated payload", last_output_id);
  }
  switch (frame.type) {
    case t::kKeepAlive:
      return keep_going(last_output_id);
    case t::kOutput: {
      const std::uint64_t id = read_u64_be(p, 0);
      // An output frame holding only its id writes nothing but still advances the id.
      if (p.size() > 8) {
        if (auto st = out.write(p.substr(8)); !st) {
          return stop_with(TerminalOutcomeKind::kError, 1, "terminal output failed: " + st.error().text(),
                           last_output_id);
        }
      }
      // The new id is returned only after a successful write; on failure the previous id is kept.
      return keep_going(id);
    }
    case t::kExit: {
      // The status is a signed 32-bit value; the conversion keeps its bits.
      const auto status = static_cast<std::int32_t>(read_u32_be(p, 8));
      // The outcome takes the id from the payload, not the caller's. Status bytes FF FF FF FF give
      // -1.
      return stop_with(TerminalOutcomeKind::kExit, status, "", read_u64_be(p, 0));
    }
    case t::kReplayGap: {
      const std::uint64_t dropped_bytes = read_u64_be(p, 8);
      const std::uint32_t dropped_frames = read_u32_be(p, 16);
      // The warning is advice; a console that cannot show it must not end the session.
      (void)err.write("\r\nWarning: terminal replay dropped " + std::to_string(dropped_frames) + " frames (" +
                      std::to_string(dropped_bytes) + " bytes).\r\n");
      // The gap frame's own id becomes the one to keep, even though bytes before it were dropped.
      return keep_going(read_u64_be(p, 0));
    }
    case t::kTakenOver:
      return stop_with(TerminalOutcomeKind::kTakenOver, 1, "", last_output_id);
    case t::kDisconnect:
      return stop_with(TerminalOutcomeKind::kDisconnect, 0, "", last_output_id);
    case t::kEnded:
      return stop_with(TerminalOutcomeKind::kEnded, 0, "", last_output_id);
    // The payload text, when present, becomes the error message.
    case t::kInputError:
      return stop_with(TerminalOutcomeKind::kError, 1,
                       p.empty() ? std::string("terminal input failed and may have been partially written")
                                 : std::string(p),
                       last_output_id);
    // Also catches client-to-service types such as input and resize, and the attached frame, which
    // is not expected after attachment.
    default:
      return stop_with(TerminalOutcomeKind::kError, 1,
                       "terminal received unsupported frame type " + std::to_string(frame.type), last_output_id);
  }
}

}  // namespace vorn::command
