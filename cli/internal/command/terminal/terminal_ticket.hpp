// Terminal tickets: the grant asked for before each connection of a remote
// terminal, and the WebSocket address it names.
//
// A ticket's address carries a credential in its query, so no error message
// here ever contains the address; messages that might (a dial error) go through
// redact_url_query before anyone sees them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

struct TerminalTicket {
  std::string session_id;
  std::string address;  // ws_url as sent (trimmed); see terminal_websocket_url
};

// The waits of ticket creation. `shorten` sees every retry delay and returns the
// time actually waited; tests use it to record the delays and not wait them.
struct TerminalTicketTiming {
  std::chrono::milliseconds limit{300'000};
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> shorten;
};

// A ticket for a new session (no session id) or for resuming the given one.
Result<TerminalTicket> initial_terminal_ticket(const Context& ctx, const api::Client& client, std::uint32_t columns,
                                               std::uint32_t rows, std::string_view computer,
                                               std::string_view session_id, std::string_view command,
                                               const TerminalTicketTiming& timing = {});

// Creates a session with one idempotency key, retrying what retryable_api_error
// allows with waits of 250 ms doubling up to 8 s, for at most timing.limit
// ("terminal could not start within five minutes", code timeout). An empty
// command asks for the login shell.
Result<TerminalTicket> create_terminal_ticket(const Context& ctx, const api::Client& client, std::uint32_t columns,
                                              std::uint32_t rows, std::string_view computer,
                                              std::string_view command, const TerminalTicketTiming& timing = {});

// One ticket request for an existing session, naming the last output received.
Result<TerminalTicket> resume_terminal(const Context& ctx, const api::Client& client, std::string_view computer,
                                       std::string_view session_id, std::optional<std::uint64_t> after_id);

// The session id (the known one when given, else the reply's id), then ticket,
// expires_at and ws_url must be non-blank texts, checked in that order.
Result<TerminalTicket> decode_terminal_ticket(const json::Value& reply, std::optional<std::string_view> known_id);

// The address to dial: a relative address is resolved against the base URL,
// http becomes ws and https wss. Anything else fails with "terminal endpoint did
// not return a websocket URL", and so does a plaintext address when the base URL
// is not plain http, so keystrokes never travel unencrypted from an https setup.
Result<std::string> terminal_websocket_url(std::string_view base_url, std::string_view ticket_address);

// True for an API error (also wrapped) with status 408, 425, 429 or 500 and
// above, or with code network_error or timeout.
bool retryable_api_error(const vorn::Error& err);

// A random version 4 UUID in canonical lower-case form.
Result<std::string> random_id();

// The message with every value of the address's query (raw and unescaped)
// replaced by "[REDACTED]"; unchanged when the address has no query.
std::string redact_url_query(std::string message, std::string_view address);

}  // namespace vorn::command
