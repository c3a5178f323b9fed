/*
 * Builds the text of server-sent events for tests, and a handler that replays a fixed list of
 * events to each connection that asks for them. The helpers in the anonymous namespace build each
 * frame line by line according to an SseFormat. ScriptedConversation keeps its events, its plan
 * and a connection counter in a State shared through a shared_ptr, and the handler captures that
 * pointer. Each call takes the mutex, picks the plan entry for this connection and bumps the
 * counter, then builds the reply from that entry and the request's Last-Event-Id.
 */
#include "fake_service/sse.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

namespace vorn::fake {

namespace {

std::string line(std::string_view text, const SseFormat& format) {
  return std::string(text) + (format.crlf ? "\r\n" : "\n");
}

std::string data_lines(std::string_view data, const SseFormat& format) {
  // With split_data the payload is cut after its first byte, so "{\"a\":1}" becomes "data: {" then
  // "data: \"a\":1}"; data of one byte or none stays on a single line.
  if (format.split_data && data.size() > 1) {
    return line("data: " + std::string(data.substr(0, 1)), format) +
           line("data: " + std::string(data.substr(1)), format);
  }
  return line("data: " + std::string(data), format);
}

std::string comment(const SseFormat& format) {
  return format.comment.empty() ? std::string() : line(":" + format.comment, format);
}

}  // namespace

std::string sse_event(std::int64_t id, std::string_view kind, std::string_view data, const SseFormat& format) {
  return comment(format) + line("event: " + std::string(kind), format) + line("id: " + std::to_string(id), format) +
         data_lines(data, format) + line("", format);
}

std::string sse_control(std::string_view name, std::string_view data, const SseFormat& format) {
  return comment(format) + line("event: " + std::string(name), format) + data_lines(data, format) + line("", format);
}

std::string sse_up_to_date() { return sse_control("up_to_date", R"({"type":"up_to_date"})"); }

std::string sse_reset() { return sse_control("reset", R"({"type":"reset","cursor":0})"); }

std::string operator_event_json(std::int64_t id, std::string_view kind, std::string_view payload,
                                std::string_view turn_id, std::string_view conversation_id) {
  return "{\"id\":" + std::to_string(id) + ",\"conversation_id\":\"" + std::string(conversation_id) +
         "\",\"turn_id\":\"" + std::string(turn_id) + "\",\"attempt\":0,\"sequence\":" + std::to_string(id) +
         ",\"kind\":\"" + std::string(kind) + "\",\"payload\":" + std::string(payload) +
         ",\"created_at\":\"2025-01-01T00:00:00Z\"}";
}

std::string assistant_event_json(std::int64_t id, std::string_view text, std::string_view turn_id) {
  return operator_event_json(
      id, "assistant", "{\"response_index\":0,\"content_index\":0,\"text\":\"" + std::string(text) + "\"}", turn_id);
}

struct ScriptedConversation::State {
  std::vector<ScriptedEvent> events;
  std::vector<SseConnection> plan;
  mutable std::mutex mu;
  int connections = 0;
};

ScriptedConversation::ScriptedConversation(std::vector<ScriptedEvent> events, std::vector<SseConnection> plan)
    : state_(std::make_shared<State>()) {
  state_->events = std::move(events);
  // An empty plan becomes one default entry that ends cleanly, so the plan.size() - 1 in the
  // handler can never underflow.
  state_->plan = plan.empty() ? std::vector<SseConnection>{SseConnection{}} : std::move(plan);
}

int ScriptedConversation::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

Handler ScriptedConversation::handler() const {
  return [state = state_](const Request& request) {
    SseConnection connection;
    {
      std::lock_guard lock(state->mu);
      // The count is clamped to the last index, so with a plan of two entries the third and every
      // later connection reuse entry 1.
      std::size_t index = std::min(static_cast<std::size_t>(state->connections), state->plan.size() - 1);
      connection = state->plan[index];
      ++state->connections;
    }
    if (connection.end == SseConnection::End::Status) {
      Reply reply = Reply::json(connection.status, R"({"detail":"unavailable"})");
      if (!connection.retry_after.empty()) reply.headers.push_back({"Retry-After", connection.retry_after});
      return reply;
    }
    std::int64_t cursor = 0;
    // Without the header the cursor is 0 and every event is sent; anything that is not wholly a
    // number, such as "5x", gets a 400 instead of a stream.
    std::string last = request.header("Last-Event-Id").value_or("0");
    auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), cursor);
    if (ec != std::errc() || end != last.data() + last.size()) {
      return Reply::json(400, R"({"detail":"bad Last-Event-Id"})");
    }

    Reply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    std::size_t sent = 0;
    for (const auto& e : state->events) {
      if (e.id <= cursor) continue;
      // The count is compared before it is incremented, so max_events 2 sends two events and stops
      // at the third eligible one, and max_events 0 sends none.
      if (sent++ == connection.max_events) break;
      reply.chunks.push_back({sse_event(e.id, e.kind, e.json)});
    }
    switch (connection.end) {
      case SseConnection::End::Reset:
        reply.chunks.push_back({sse_reset()});
        break;
      case SseConnection::End::Cut:
        // The events already queued are still written, and the connection then closes without the
        // terminating chunk.
        reply.cut_after_chunks = true;
        break;
      case SseConnection::End::Hold:
        reply.hold_open = true;
        break;
      case SseConnection::End::Clean:
      case SseConnection::End::Status:
        break;
    }
    // A reply without chunks would carry a Content-Length; a stream is chunked.
    if (reply.chunks.empty() && !reply.hold_open) reply.chunks.push_back({": empty\n\n"});
    return reply;
  };
}

}  // namespace vorn::fake
