// The events of an operator conversation and the decoder that accepts one only
// in its exact shape: the envelope first, then the payload its kind calls for.
//
// The renderer and the turn logic see only events that passed here, and read
// the payload again through the decode_* functions below for what they show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/operatorapi/operator_client.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::operatorapi {

struct OperatorEvent {
  std::int64_t id = 0;  // the position in the conversation's stream, from 1
  std::string conversation_id;
  std::string turn_id;
  std::int64_t attempt = 0;
  std::int64_t sequence = 0;
  std::string kind;
  std::string payload;  // the payload's JSON text as it came
  std::string created_at;
};

// The record as JSON output writes it: members in the order above, the payload
// as its own text with the white space outside strings dropped.
json::Value operator_event_json(const OperatorEvent& event);

// "server returned invalid operator event stream: <reason>", invalid_response, 1.
vorn::Error invalid_operator_stream(std::string_view reason);

// The event, or invalid_operator_stream with the reason of the first rule it
// breaks: "invalid event" for the envelope, the kind's reason for its payload
// ("invalid user event", "invalid text event", "invalid snapshot event",
// "invalid tool event", "invalid tool result", "invalid terminal event"), and
// "unknown event kind".
Result<OperatorEvent> decode_operator_event(std::string_view text);

// "assistant" and "reasoning" carry the delta form (no chunk_index); their
// snapshots carry the chunk_index as well.
struct OperatorText {
  std::int64_t response_index = 0;
  std::int64_t content_index = 0;
  std::optional<std::int64_t> chunk_index;
  std::string text;  // at least one byte, untrimmed
};
std::optional<OperatorText> decode_operator_text(std::string_view payload, bool snapshot);

// The end of a turn attempt; retrying only for an interrupted one.
struct OperatorTerminal {
  std::string state;  // "succeeded", "failed", "cancelled" or "interrupted"
  std::string error;
  bool retrying = false;
};
std::optional<OperatorTerminal> decode_operator_terminal(std::string_view payload);

// The user's message: from "system" with an "opcall" operation ID, from any
// other source with its attachments.
struct OperatorUserPayload {
  std::string source;
  std::string message;
  std::string operation_id;                     // "system" only
  std::vector<OperatorAttachment> attachments;  // the other sources only
};
std::optional<OperatorUserPayload> decode_operator_user_payload(std::string_view payload);
bool valid_operator_user_payload(std::string_view payload);

struct OperatorToolProgress {
  std::string call_id;
  std::string name;
  std::string status;                 // "started" or "updated"
  std::optional<std::string> output;  // updates of built-in tools only
};
std::optional<OperatorToolProgress> decode_operator_tool_progress(std::string_view payload, bool update);
bool valid_operator_tool_progress(std::string_view payload, bool update);

struct OperatorToolDetail {
  std::string label;
  std::string value;
};
struct OperatorToolDisplay {
  std::string title;
  std::string description;
  std::vector<OperatorToolDetail> details;
};
struct OperatorToolEnd {
  std::string call_id;
  std::string name;
  std::string status;  // "succeeded" or "failed"
  OperatorToolDisplay display;
};
std::optional<OperatorToolEnd> decode_operator_tool_end(std::string_view payload);
bool valid_operator_tool_end(std::string_view payload);

// "read", "write", "edit", "bash", "grep", "find" or "ls".
bool native_operator_tool(std::string_view name);
// A built-in tool, "unavailable", or a name of the operator tool pattern.
bool valid_operator_tool_name(std::string_view name);
// 1 to 256 bytes, each from " " to "~".
bool valid_operator_tool_call_id(std::string_view id);

}  // namespace vorn::operatorapi
