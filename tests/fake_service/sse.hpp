// Server-sent events as the operator's event stream writes them, and a scripted
// conversation whose events route answers each connection from its
// Last-Event-Id, ending every connection the way the test chose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/fake_service.hpp"

namespace vorn::fake {

struct SseFormat {
  bool crlf = false;        // lines end with "\r\n"
  bool split_data = false;  // the data over two lines, cut after its first byte
  std::string comment;      // written first as ":<comment>" when not empty
};

// "event: <kind>", "id: <id>", "data: <data>" and the blank line.
std::string sse_event(std::int64_t id, std::string_view kind, std::string_view data, const SseFormat& format = {});
// "event: <name>", "data: <data>" and the blank line.
std::string sse_control(std::string_view name, std::string_view data, const SseFormat& format = {});
std::string sse_up_to_date();
std::string sse_reset();

// An operator event's JSON text (attempt 0, sequence = id).
std::string operator_event_json(std::int64_t id, std::string_view kind, std::string_view payload,
                                std::string_view turn_id = "opt_turn", std::string_view conversation_id = "conv_1");
// An "assistant" event with this text.
std::string assistant_event_json(std::int64_t id, std::string_view text, std::string_view turn_id = "opt_turn");

struct ScriptedEvent {
  std::int64_t id = 0;
  std::string kind;
  std::string json;
};

// How one events connection ends, after the events above its Last-Event-Id
// (at most max_events of them).
struct SseConnection {
  enum class End {
    Clean,   // the reply ends
    Cut,     // the connection closes without the last chunk
    Reset,   // a reset control, then the end
    Status,  // no stream: `status` with Retry-After when set
    Hold,    // the reply stays open
  };
  End end = End::Clean;
  std::size_t max_events = std::numeric_limits<std::size_t>::max();
  int status = 503;
  std::string retry_after;
};

class ScriptedConversation {
 public:
  // Connections follow the plan in order; past its end, the last entry repeats.
  ScriptedConversation(std::vector<ScriptedEvent> events, std::vector<SseConnection> plan);
  // The handler of the events route; it keeps the script alive.
  Handler handler() const;
  int connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::fake
