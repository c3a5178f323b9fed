/*
 * Follows a conversation's operator event stream and keeps it going across reconnects.
 * watch_operator_events opens the stream at a cursor, and read_operator_event_stream gathers lines
 * into frames. parse_operator_frame turns each frame into either an event or an up_to_date or
 * reset control. Events with an id above the cursor advance it and go to the handler. Errors are
 * sorted into transient or fatal, and waits combine an exponential backoff with the service's
 * Retry-After. operator_event_high_water separately reads the current stream cursor from the
 * conversation history.
 */
#include "internal/operatorapi/operator_sse.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "internal/operatorapi/operator_client.hpp"
#include "internal/operatorapi/operator_json.hpp"
#include "internal/output/output.hpp"
#include "platform/net/http.hpp"
#include "platform/net/http_date.hpp"

namespace vorn::operatorapi {

namespace {

using namespace std::chrono_literals;

// The backoff caps at 250ms × 2^5 = 8s.
constexpr int kMaxStep = 5;
constexpr std::chrono::milliseconds kFirstBackoff = 250ms;
constexpr std::chrono::seconds kMaxRetryAfter = 60s;
// Resets in a row with no event between them before the watch gives up: a
// service that answers every connection with a reset would otherwise be asked
// again forever.
constexpr int kMaxIdleResets = 5;

// A JSON number whose digits are all zero, whatever its sign, fraction or exponent.
bool zero_number(std::string_view raw) {
  // Parsing first means text that is not a JSON number returns false. Only the mantissa, the part
  // before e or E, is inspected, so "-0.00e3" is zero and "0.1" is not.
  auto value = json::parse(raw);
  if (!value || !value->is_number()) return false;
  std::string_view mantissa = raw.substr(0, raw.find_first_of("eE"));
  if (mantissa.starts_with('-')) mantissa.remove_prefix(1);
  return std::ranges::all_of(mantissa, [](char c) { return c == '0' || c == '.'; });
}

// Whole seconds with an optional sign and any number of digits; saturates.
std::optional<std::chrono::seconds> retry_seconds(std::string_view text) {
  // A sign is optional. "-" alone leaves the text empty and returns none.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturates at 60 on each digit, so a huge value like "99999999999999999999" gives 60s without
    // overflow.
    n = std::min<std::int64_t>(n * 10 + (c - '0'), kMaxRetryAfter.count());
  }
  // Any negative value means retry at once.
  if (negative) return 0s;
  return std::chrono::seconds(n);
}

}  // namespace

Result<std::int64_t> operator_event_high_water(const Context& ctx, const api::Client& client,
                                               std::string_view conversation_id) {
  auto path = operator_conversation_path(conversation_id);
  if (!path) return fail(path.error());
  // Asks the history for a single event, which is enough to check the cursor.
  auto reply = client.json(ctx, "GET", *path + "/history?limit=1");
  if (!reply) return fail(reply.error());

  const json::Value& page = *reply;
  if (!exact_fields(page, {"events", "has_more_before", "next_before", "stream_cursor"})) {
    return fail(invalid_operator_response());
  }
  const json::Value& events = *page.find("events");
  const json::Value& has_more = *page.find("has_more_before");
  auto next_before = json_integer(*page.find("next_before"));
  auto stream_cursor = json_integer(*page.find("stream_cursor"));
  // has_more_before must be true exactly when next_before > 0, and at most one event may be
  // present.
  if (!events.is_array() || events.size() > 1 || !has_more.is_bool() || !next_before || !stream_cursor ||
      has_more.as_bool() != (*next_before > 0)) {
    return fail(invalid_operator_response());
  }
  if (events.size() == 0) {
    // An empty page cannot claim earlier events.
    if (has_more.as_bool()) return fail(invalid_operator_response());
    return *stream_cursor;
  }
  // The generic event is written back to text so it passes the same strict decoder as stream
  // events.
  auto event = decode_operator_event(json::write(events.items()[0]));
  // The event must belong to this conversation and must not be past stream_cursor. When more
  // events exist, its id must equal next_before.
  if (!event || event->conversation_id != conversation_id || event->id > *stream_cursor ||
      (has_more.as_bool() && event->id != *next_before)) {
    return fail(invalid_operator_response());
  }
  return *stream_cursor;
}

// A control frame's data must be an object whose type matches the event name. A reset must also
// carry a zero cursor, such as 0 or -0.0.
Result<std::string> parse_operator_control(std::string_view event, std::string_view data) {
  auto invalid = [] { return fail(invalid_operator_stream("invalid control frame")); };
  auto o = decode_operator_object(data);
  if (!o) return invalid();
  if (event == "up_to_date") {
    if (!exact_operator_fields(*o, {"type"}) || operator_string(*o->find("type")) != "up_to_date") return invalid();
    return std::string(event);
  }
  if (event == "reset") {
    if (!exact_operator_fields(*o, {"type", "cursor"}) || operator_string(*o->find("type")) != "reset" ||
        !zero_number(*o->find("cursor"))) {
      return invalid();
    }
    return std::string(event);
  }
  return invalid();
}

Result<OperatorFrame> parse_operator_frame(std::span<const std::string> lines) {
  std::string data;
  bool has_data = false;
  std::optional<std::string_view> event, id;
  for (std::string_view line : lines) {
    // Lines starting with ':' are comments and are skipped.
    if (line.starts_with(':')) continue;
    auto colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    // A line with no colon is a field with an empty value. Only one leading space is removed from
    // the value.
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (name == "data") {
      // Repeated data lines are joined with '\n'.
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    } else if (name == "event") {
      if (event) return fail(invalid_operator_stream("duplicate event field"));
      event = value;
    } else if (name == "id") {
      if (id) return fail(invalid_operator_stream("duplicate id field"));
      id = value;
    } else {
      return fail(invalid_operator_stream("invalid field"));
    }
  }
  if (!has_data) {
    // A frame of only comments counts as an empty frame, not an error.
    if (!event && !id) return OperatorFrame{};
    return fail(invalid_operator_stream("incomplete frame"));
  }
  if (!event) return fail(invalid_operator_stream("incomplete frame"));
  if (id) {
    // The frame's own fields must say what its event says, byte for byte.
    auto decoded = decode_operator_event(data);
    // The id is compared as text, so "07" fails against event id 7 because to_string gives "7".
    if (!decoded || std::to_string(decoded->id) != *id || decoded->kind != *event) {
      return fail(invalid_operator_stream("frame metadata mismatch"));
    }
    return OperatorFrame{std::move(*decoded), {}};
  }
  // Without an id the frame must be a control.
  auto control = parse_operator_control(*event, data);
  if (!control) return fail(control.error());
  return OperatorFrame{std::nullopt, std::move(*control)};
}

OperatorStreamRead read_operator_event_stream(io::Reader& body, std::int64_t& cursor,
                                              const OperatorEventHandler& on_event) {
  OperatorStreamRead out;
  // The line reader enforces kMaxOperatorLine per line, and kMaxOperatorFrame applies to the whole
  // frame below.
  net::LineReader lines(body, kMaxOperatorLine);
  std::vector<std::string> frame;
  std::size_t frame_size = 0;
  auto failed = [&](std::string_view reason) {
    out.error = invalid_operator_stream(reason);
    return out;
  };
  for (;;) {
    auto next = lines.next();
    if (!next) {
      if (next.error().is<net::LineTooLong>()) return failed("frame exceeds limit");
      out.error = next.error();
      return out;
    }
    // An empty optional means the body ended. A partly gathered frame is then an error.
    if (!*next) {
      if (!frame.empty()) return failed("truncated frame");
      return out;
    }
    std::string line = std::move(**next);
    // The line reader took one carriage return before the line feed; one more goes.
    if (line.ends_with('\r')) line.pop_back();
    if (!json::valid_utf8(line)) return failed("invalid UTF-8");
    if (!line.empty()) {
      // The +1 counts the line break removed by the reader.
      frame_size += line.size() + 1;
      if (frame_size > kMaxOperatorFrame) return failed("frame exceeds limit");
      frame.push_back(std::move(line));
      continue;
    }

    auto parsed = parse_operator_frame(frame);
    // The buffer is cleared before the result is checked, so the next frame starts empty.
    frame.clear();
    frame_size = 0;
    if (!parsed) {
      out.error = parsed.error();
      return out;
    }
    if (parsed->control == "reset") {
      out.reset = true;
      out.progressed = true;
      return out;
    }
    // Up-to-date controls, empty frames and replays of what was delivered change nothing.
    if (!parsed->event || parsed->event->id <= cursor) continue;
    // The cursor moves before the handler runs, so the caller's cursor counts this event even if
    // the handler fails.
    cursor = parsed->event->id;
    auto done = on_event(*parsed->event);
    out.progressed = true;
    if (!done) {
      out.handler_error = done.error();
      return out;
    }
    if (*done) {
      out.done = true;
      return out;
    }
  }
}

bool transient_operator_stream_error(const vorn::Error& err) {
  // Cancellation and deadline errors are never retried. Any error without an api::Error counts as
  // transient.
  if (is_context_error(err)) return false;
  if (const auto* api_error = err.find<api::Error>()) {
    return api_error->code == output::code::kNetworkError || api_error->status_code == 429 ||
           api_error->status_code >= 500;
  }
  return true;
}

std::chrono::milliseconds operator_retry_after(const vorn::Error& err, std::chrono::system_clock::time_point now) {
  const auto* api_error = err.find<api::Error>();
  // Either a missing api::Error or an empty Retry-After means no extra wait.
  if (api_error == nullptr || api_error->retry_after.empty()) return 0ms;
  // The seconds form is tried first and is already capped at 60s. After that comes an HTTP date,
  // measured from now and clamped to 0–60s.
  if (auto seconds = retry_seconds(api_error->retry_after)) return *seconds;
  auto date = net::parse_http_date(api_error->retry_after, now);
  if (!date) return 0ms;
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*date - now);
  return std::clamp<std::chrono::milliseconds>(delay, 0ms, kMaxRetryAfter);
}

Status wait_for_operator_reconnect(const Context& ctx, int step, std::chrono::milliseconds retry_after,
                                   const OperatorStreamSeams& seams) {
  // Step 0 gives 250ms, step 3 gives 2s and step 5 gives 8s. A larger retry_after wins, so 30s
  // beats 8s.
  std::chrono::milliseconds delay = std::max(kFirstBackoff * (1 << std::clamp(step, 0, kMaxStep)), retry_after);
  // The seam lets callers replace the real wait, as tests do.
  if (seams.wait) return seams.wait(ctx, delay);
  if (ctx.wait_for(delay)) return fail(*ctx.err());
  return ok();
}

Status watch_operator_events(const Context& ctx, const api::Client& client, std::string_view conversation_id,
                             std::int64_t cursor, const OperatorResetHandler& on_reset,
                             const OperatorEventHandler& on_event, const OperatorStreamSeams& seams) {
  auto base = operator_conversation_path(conversation_id);
  if (!base) return fail(base.error());
  const std::string path = *base + "/events";
  auto now = [&] { return seams.now ? seams.now() : std::chrono::system_clock::now(); };

  int step = 0;
  // With this start, the first reset reconnects at once. The sixth reset in a row with no event in
  // between fails.
  bool delivered = true;  // an event since the previous reset; the first reset counts as after one
  int idle_resets = 0;
  // The wrapper marks delivery so resets can tell idle reconnects from productive ones.
  const OperatorEventHandler handler = [&](const OperatorEvent& event) {
    delivered = true;
    return on_event(event);
  };
  auto back_off = [&](std::chrono::milliseconds retry_after) {
    return wait_for_operator_reconnect(ctx, step, retry_after, seams);
  };

  for (;;) {
    if (ctx.done()) return fail(*ctx.err());
    auto opened = client.event_stream(ctx, path, cursor);
    if (!opened) {
      if (ctx.done()) return fail(*ctx.err());
      if (!transient_operator_stream_error(opened.error())) return fail(opened.error());
      // The wait uses the current step, and only then is the step raised, so the first failure
      // waits 250ms.
      if (auto st = back_off(operator_retry_after(opened.error(), now())); !st) return st;
      step = std::min(step + 1, kMaxStep);
      continue;
    }
    std::unique_ptr<api::Body> body = std::move(*opened);
    // The reader updates cursor in place, so the next open resumes after the last delivered event.
    OperatorStreamRead read = read_operator_event_stream(*body, cursor, handler);
    body->close();

    // Completion is checked before cancellation, so a finished watch still returns success.
    if (read.done) return ok();
    if (ctx.done()) return fail(*ctx.err());
    if (read.handler_error) return fail(*read.handler_error);
    if (read.error && !transient_operator_stream_error(*read.error)) return fail(*read.error);

    if (read.reset) {
      if (!delivered && ++idle_resets >= kMaxIdleResets) return fail(invalid_operator_stream("repeated reset"));
      // A reset restarts from the stream's beginning, and on_reset runs before any replayed event
      // is delivered.
      cursor = 0;
      if (auto st = on_reset(); !st) return st;
      // After a productive period the watch reconnects at once with a fresh backoff.
      if (delivered) {
        delivered = false;
        idle_resets = 0;
        step = 0;
        continue;
      }
      if (auto st = back_off(0ms); !st) return st;
      step = std::min(step + 1, kMaxStep);
      continue;
    }

    // Progress resets the step before the wait, so the wait after a read that delivered anything
    // is the base 250ms unless Retry-After is longer.
    if (read.progressed) step = 0;
    if (auto st = back_off(read.error ? operator_retry_after(*read.error, now()) : 0ms); !st) return st;
    if (!read.progressed) step = std::min(step + 1, kMaxStep);
  }
}

}  // namespace vorn::operatorapi
