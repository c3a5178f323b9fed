// The operator's REST side: starting a conversation, posting a message, cancelling
// a turn, and the records their replies carry.
//
// Every reply is held to its exact shape (operator_json.hpp); whatever is wrong
// with one, the caller gets the same invalid_operator_response. Errors of the API
// client itself (transport, time-outs, non-2xx replies with their code, status
// and Retry-After) come back unchanged: the chat decides what a failed
// submission means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::operatorapi {

struct OperatorConversation {
  std::string id;
  std::string title;
  std::string default_computer_id;  // "" when left out
  std::string pi_version;
  std::string status;  // "", "completed" or "running"
  std::string created_at;
  std::string updated_at;
};

struct OperatorAttachment {
  std::string id;
  std::string filename;
  std::string media_type;
  std::int64_t size_bytes = 0;
};

struct OperatorTurn {
  std::string id;
  std::string conversation_id;  // "" when left out
  std::string source;
  std::string message;
  std::string state;
  std::int64_t attempt = 0;
  bool cancellation_requested = false;
  std::vector<OperatorAttachment> attachments;
  bool presented = false;
  std::string computer_id;  // "" when left out
  std::string provider;
  std::string model;
  std::optional<json::Value> usage;  // a free-form object when present
  std::string error;
  std::string created_at;
  std::string completed_at;  // "" when left out
};

struct OperatorConversationStart {
  OperatorConversation conversation;
  OperatorTurn turn;
  // Checked, then unused: the first stream of a new conversation starts at 0.
  std::int64_t status_stream_cursor = 0;
};

// "server returned invalid response: operator response", invalid_response, 1.
vorn::Error invalid_operator_response();

// POST /api/operator/conversations; the reply's turn must be the one sent.
Result<OperatorConversationStart> start_operator_conversation(const Context& ctx, const api::Client& client,
                                                              std::string_view title, std::string_view message,
                                                              std::string_view turn_id, std::string_view computer);
// POST <conversation>/messages; the reply's turn must be the one sent.
Result<OperatorTurn> send_operator_message(const Context& ctx, const api::Client& client,
                                           std::string_view conversation_id, std::string_view message,
                                           std::string_view turn_id, std::string_view computer);
// POST /api/operator/turns/<turn>/cancel without a body; the reply must be that
// turn, in whatever state.
Status cancel_operator_turn(const Context& ctx, const api::Client& client, std::string_view turn_id);

// "opt_" and 18 random bytes in unpadded URL-safe base64: 28 characters. Made up
// before the submission, so a turn whose submission is in doubt can still be
// cancelled by its ID. Fails only when the random source does.
Result<std::string> new_operator_turn_id();

// "/api/operator/conversations/<id>", the ID escaped as one segment; "." and ".."
// are refused as an invalid operator response.
Result<std::string> operator_conversation_path(std::string_view conversation_id);

// The message trimmed; past 48 code points, its first 48 and "…".
std::string operator_conversation_title(std::string_view message);

// The reply decoders; each gives its record or invalid_operator_response.
Result<OperatorConversationStart> decode_conversation_start(const json::Value& reply, std::string_view turn_id);
Result<OperatorConversation> decode_conversation(const json::Value& object);
Result<OperatorTurn> decode_turn(const json::Value& object);

// An attachment as the service may send it: an "opatt" public ID, a non-blank
// file name and media type, and 1 byte to 1 MiB.
bool valid_operator_attachment(const OperatorAttachment& attachment);
// A JSON array of attachments (null fails), each decoded strictly and valid.
std::optional<std::vector<OperatorAttachment>> decode_operator_attachments(std::string_view raw);

}  // namespace vorn::operatorapi
