// Following an operator conversation over its server-sent-event stream.
//
// Every event carries its position in the conversation's stream; the watch keeps
// the highest one delivered as its cursor and sends it back on every connection,
// so a cut resumes where it stopped and nothing is delivered twice. The service
// may also tell the client to forget its cursor and replay from the start.
//
// One connection is open at a time and its body is closed on every way out.
// Failures worth a reconnect (transport, 429, 5xx) are retried without limit
// with a back-off of 250 ms doubling to 8 s, or the service's Retry-After up to
// 60 s when that is longer; everything else ends the watch. Every wait ends at
// once with the context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/operatorapi/operator_events.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::operatorapi {

// A frame holds at most this many bytes of lines (each line counted with one
// byte for its end, comments included); one line may fill it.
inline constexpr std::size_t kMaxOperatorFrame = 524288;
inline constexpr std::size_t kMaxOperatorLine = kMaxOperatorFrame + 1;

// Receives each new event in stream order; true ends the watch. An error ends it
// too and is returned unchanged, never taken for a stream failure.
using OperatorEventHandler = std::function<Result<bool>(const OperatorEvent&)>;
// Told that the service restarted the stream from 0; an error ends the watch.
using OperatorResetHandler = std::function<Status()>;

// The cursor to follow a known conversation from: the stream cursor of its
// history page, after the page's last event was checked against it.
Result<std::int64_t> operator_event_high_water(const Context& ctx, const api::Client& client,
                                               std::string_view conversation_id);

// What one frame is: an event, a control ("up_to_date" or "reset"), or neither.
struct OperatorFrame {
  std::optional<OperatorEvent> event;
  std::string control;
};
Result<OperatorFrame> parse_operator_frame(std::span<const std::string> lines);
// The control's name when the data is exactly its object.
Result<std::string> parse_operator_control(std::string_view event, std::string_view data);

// The end of one connection's read. A reset also counts as progress.
struct OperatorStreamRead {
  bool reset = false;
  bool progressed = false;                   // an event was handed on, or a reset arrived
  bool done = false;                         // the handler ended the watch
  std::optional<vorn::Error> error;          // the stream's own failure
  std::optional<vorn::Error> handler_error;  // the event handler's failure
};
// Reads frames until the body ends, fails, resets or the handler stops it. Events
// at or below the cursor are replays and are dropped; the cursor is raised
// before an event is handed on.
OperatorStreamRead read_operator_event_stream(io::Reader& body, std::int64_t& cursor,
                                              const OperatorEventHandler& on_event);

// Whether a reconnect is worth trying after this failure: a transport failure,
// 429 or 5xx, or a failure that is no API error; never the context's own end.
bool transient_operator_stream_error(const vorn::Error& err);

// The service's Retry-After of an API error, 0 to 60 s: whole seconds (sign
// allowed, saturating) or an HTTP date measured from `now`; anything else is 0.
std::chrono::milliseconds operator_retry_after(const vorn::Error& err, std::chrono::system_clock::time_point now);

// The clock and the wait of the watch, replaced in tests so that no back-off is
// slept through.
struct OperatorStreamSeams {
  // Waits the delay, or returns the context's error as soon as it ends. Empty:
  // a wait on the context.
  std::function<Status(const Context&, std::chrono::milliseconds)> wait;
  // The time Retry-After dates are measured from. Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Waits 250 ms x 2^step, or the Retry-After delay when that is longer.
Status wait_for_operator_reconnect(const Context& ctx, int step, std::chrono::milliseconds retry_after,
                                   const OperatorStreamSeams& seams = {});

// Follows the conversation's events from the cursor until the handler reports
// done (success), the context ends (its error), or a failure not worth a
// reconnect. A reset sets the cursor to 0 and calls on_reset; it reconnects at
// once when an event arrived since the previous reset (or it is the first),
// otherwise it waits like a connection without progress, and the fifth such
// reset in a row ends the watch with "repeated reset".
Status watch_operator_events(const Context& ctx, const api::Client& client, std::string_view conversation_id,
                             std::int64_t cursor, const OperatorResetHandler& on_reset,
                             const OperatorEventHandler& on_event, const OperatorStreamSeams& seams = {});

}  // namespace vorn::operatorapi
