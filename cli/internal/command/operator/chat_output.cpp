/*
 * Renders operator events by kind. event() routes text deltas and snapshots to text(), and any
 * other kind first closes an open line through finish_line() before writing whole lines through
 * line(). channel_ and line_open_ are shared by text() and finish_line() to decide when "Thinking:
 * " or a newline is due, and delta_keys_ and snapshot_chunks_ decide which snapshots are skipped.
 * reset_for_replay() clears that memory.
 */
#include "internal/command/operator/chat_output.hpp"

#include "platform/json/json.hpp"

namespace vorn::command {

namespace {

using operatorapi::OperatorEvent;
using operatorapi::OperatorText;

// Any kind containing "reasoning" maps to "reasoning", else to "assistant": "reasoning_snapshot"
// gives "reasoning", so a snapshot and the deltas of one block get the same key.
std::string_view block_kind(std::string_view event_kind) {
  return event_kind.find("reasoning") != std::string_view::npos ? "reasoning" : "assistant";
}

// The decoder of the stream already accepted the payload in this form; a
// failure here would mean the two disagree, which is the service's fault.
vorn::Error undecodable(std::string_view reason) { return operatorapi::invalid_operator_stream(reason); }

std::string_view tool_name(std::string_view name) { return name.empty() ? std::string_view("tool") : name; }

}  // namespace

// Example: turn "t", attempt 2, kind "reasoning_snapshot", indices 0 and 1 give
// "t:2:reasoning:0:1".
std::string operator_text_block_key(const OperatorEvent& event, const OperatorText& text) {
  return event.turn_id + ":" + std::to_string(event.attempt) + ":" + std::string(block_kind(event.kind)) + ":" +
         std::to_string(text.response_index) + ":" + std::to_string(text.content_index);
}

// Only "assistant" goes to standard output; "reasoning" and any other name go to standard error.
io::Writer& ChatOutput::stream_of(std::string_view kind) const {
  return kind == "assistant" ? out_.remote_stdout() : out_.remote_stderr();
}

Status ChatOutput::event(const OperatorEvent& event) {
  // JSON mode bypasses the rendering: no dedupe, no channel and no line tracking.
  if (out_.json()) return output::write_json(out_.remote_stdout(), operatorapi::operator_event_json(event));
  const std::string& kind = event.kind;
  if (kind == "assistant" || kind == "reasoning") {
    auto payload = operatorapi::decode_operator_text(event.payload, false);
    if (!payload) return fail(undecodable("invalid text event"));
    // The key is recorded so later snapshots of this block are skipped; the delta itself is always
    // written.
    delta_keys_.insert(operator_text_block_key(event, *payload));
    return text(kind, payload->text);
  }
  if (kind == "assistant_snapshot" || kind == "reasoning_snapshot") {
    auto payload = operatorapi::decode_operator_text(event.payload, true);
    if (!payload || !payload->chunk_index) return fail(undecodable("invalid snapshot event"));
    std::string key = operator_text_block_key(event, *payload);
    if (delta_keys_.contains(key)) return ok();
    auto shown = snapshot_chunks_.find(key);
    // A snapshot is shown only if its chunk index is above the last one shown for its block. For
    // example, with chunks 0 and 1 shown, a replayed 1 is skipped and 2 is written.
    if (shown != snapshot_chunks_.end() && *payload->chunk_index <= shown->second) return ok();
    snapshot_chunks_[key] = *payload->chunk_index;
    // block_kind turns "assistant_snapshot" into "assistant", so snapshot text continues the same
    // channel and line as deltas.
    return text(block_kind(kind), payload->text);
  }
  // Every non-text event, even one that shows nothing, ends an open text line first; a failed
  // newline write returns before the event is decoded.
  if (auto st = finish_line(); !st) return st;
  if (kind == "terminal") {
    auto terminal = operatorapi::decode_operator_terminal(event.payload);
    if (!terminal) return fail(undecodable("invalid terminal event"));
    // A retrying terminal shows nothing: its error belongs to an attempt that is being retried.
    if (!terminal->retrying && !terminal->error.empty()) return line("stderr", terminal->error);
    return ok();
  }
  if (kind == "tool_start") {
    auto start = operatorapi::decode_operator_tool_progress(event.payload, false);
    if (!start) return fail(undecodable("invalid tool event"));
    return line("stderr", "\u2192 " + std::string(tool_name(start->name)));
  }
  if (kind == "tool_end") {
    auto end = operatorapi::decode_operator_tool_end(event.payload);
    if (!end) return fail(undecodable("invalid tool result"));
    std::string mark = end->status == "failed" ? "\u2717" : "\u2713";
    return line("stderr", mark + " " + std::string(tool_name(end->name)) + " " + end->status);
  }
  return ok();  // "user" and "tool_update" show nothing of their own
}

Status ChatOutput::text(std::string_view kind, std::string_view text) {
  // Empty text leaves the channel as it is, so no "Thinking: " prefix and no line break is written
  // for it.
  if (text.empty()) return ok();
  // A change of channel ends the other channel's line first. For example, reasoning "a" then
  // assistant "b" writes "Thinking: a\n" to standard error, then "b" to standard output.
  if (kind != channel_) {
    if (auto st = finish_line(); !st) return st;
    if (kind == "reasoning") {
      if (auto st = out_.remote_stderr().write("Thinking: "); !st) return st;
    }
    channel_ = std::string(kind);
  }
  if (auto st = stream_of(kind).write(output::safe_operator_text(text)); !st) return st;
  // Decided from the raw text's last character, so the next channel change or event adds a newline
  // only when one is missing.
  line_open_ = text.back() != '\n';
  return ok();
}

Status ChatOutput::finish_line() {
  if (channel_.empty()) return ok();
  bool open = line_open_;
  std::string channel = std::move(channel_);
  // A moved-from string is left in an unspecified state, so it is cleared explicitly to mark the
  // channel closed.
  channel_.clear();
  line_open_ = false;
  if (!open) return ok();
  return stream_of(channel).write("\n");
}

Status ChatOutput::reset_for_replay() {
  if (out_.json()) return ok();
  if (auto st = finish_line(); !st) return st;
  // Both maps are cleared so that snapshots replayed after the reset count as new.
  delta_keys_.clear();
  snapshot_chunks_.clear();
  return line("stderr", "Stream reset; replaying durable output");
}

Status ChatOutput::line(std::string_view stream, std::string_view text) {
  // The text is sanitized, then given its newline, and written in a single write.
  std::string whole = output::safe_operator_text(text);
  whole.push_back('\n');
  return (stream == "stdout" ? out_.remote_stdout() : out_.remote_stderr()).write(whole);
}

}  // namespace vorn::command
