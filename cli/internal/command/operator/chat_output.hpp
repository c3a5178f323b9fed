// What the user sees of a chat: the operator's events, rendered.
//
// In JSON mode every event is one line on standard output and nothing else is
// written. Otherwise the answer streams to standard output as plain text, and
// reasoning, tool activity, turn errors and stream notices go to standard error,
// so that a redirected standard output holds the answer alone.
//
// A text block arrives as deltas (pieces sent as they are produced) and as
// durable snapshots (numbered chunks the service keeps and replays); a block is
// shown from its deltas when it had any and from its snapshots otherwise, never
// both. Each piece is written as it arrives, in one write, so a pipe sees the
// answer grow.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/operatorapi/operator_events.hpp"
#include "internal/output/output.hpp"
#include "platform/core/error.hpp"

namespace vorn::command {

// "<turn>:<attempt>:<reasoning|assistant>:<response_index>:<content_index>":
// a delta and a snapshot of one block share it; a retried attempt's blocks do not.
std::string operator_text_block_key(const operatorapi::OperatorEvent& event, const operatorapi::OperatorText& text);

class ChatOutput {
 public:
  explicit ChatOutput(const output::Writer& out) : out_(out) {}

  // Every method returns the error of the first write that failed.
  Status event(const operatorapi::OperatorEvent& event);
  // A piece of a text block: "assistant" to standard output, "reasoning" to
  // standard error after "Thinking: " when that channel opens.
  Status text(std::string_view kind, std::string_view text);
  // Ends an open text line; the channel is closed even when the write fails.
  Status finish_line();
  // After the service restarted its stream: the line ended, what was shown
  // forgotten (the replay shows it again), and a notice.
  Status reset_for_replay();
  // One whole line: to standard output for "stdout", to standard error otherwise.
  Status line(std::string_view stream, std::string_view text);

 private:
  io::Writer& stream_of(std::string_view kind) const;

  output::Writer out_;
  std::string channel_;  // "", "assistant" or "reasoning"
  bool line_open_ = false;
  std::set<std::string, std::less<>> delta_keys_;
  std::map<std::string, std::int64_t, std::less<>> snapshot_chunks_;
};

}  // namespace vorn::command
