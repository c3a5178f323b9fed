// The frames of the output streams (exec and the service log): newline-delimited
// JSON objects whose "stdout" and "stderr" strings carry a process's output,
// chunks of up to megabytes. A chunk is not copied into the parsed frame: it is
// lent from the line it arrived in and goes from there to the output, decoded
// (human mode) or as JSON (JSON mode), a piece at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

struct OutputFrame {
  json::Value value;  // each lent chunk stands in it as an empty string
  std::vector<json::LentString> lent;

  // The lent chunk of that member, or none (a short or absent one included).
  const json::LentString* chunk(std::string_view member) const;
  // Whether the member is a string with text in it, lent or not.
  bool has_text(std::string_view member) const;
};

// Parses one line into `frame` (its lent list kept for the next line), exactly
// as json::parse would judge it; the frame borrows from the line until the
// next parse.
Status parse_output_frame(std::string_view line, OutputFrame& frame);

// What one frame writes to one writer: short parts are gathered and written
// together by finish(), so a frame of short parts is one write; a text of 16 KiB
// or more goes out straight from where it lies (a plain chunk from its line),
// and a chunk that must be decoded or re-encoded goes in pieces of a few hundred
// KiB. One per stream, its buffers kept from frame to frame.
class FrameWriter {
 public:
  // Starts a frame for `to`; anything not finished before is dropped.
  void start(io::Writer& to);
  Status add(std::string_view bytes);
  // The member's decoded text (a lent chunk or the value's own string).
  Status add_text(const OutputFrame& frame, std::string_view member);
  // A top-level object as json::write_to writes it (compact, no HTML escaping),
  // with each string member named in `lent` written from its literal.
  Status add_object(const json::Value& object, const std::vector<json::LentString>& lent);
  Status finish();

 private:
  Status flush_if_full();
  Status add_json(const json::LentString& chunk);

  io::Writer* to_ = nullptr;
  std::string buffer_;
  std::string decoded_;
  std::vector<const json::Member*> order_;
};

}  // namespace vorn::command
