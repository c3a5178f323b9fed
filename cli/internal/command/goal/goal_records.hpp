// Durable goals: the record the service keeps for an incoming e-mail, the pages
// they are listed in, their events, and how each is shown.
//
// A goal is checked for the members the client reads and otherwise kept as it
// arrived: JSON output writes the received object back (keys sorted, numbers
// exact, HTML characters escaped), members the client does not know included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/output/output.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

struct Goal {
  std::string id;
  std::int64_t sequence = 0;  // account-wide, from 1
  std::string computer_id;
  std::string email_id;
  std::string source;
  std::string sender;
  std::string decision;
  std::string reason;
  std::string state;
  std::int64_t attempts = 0;
  std::int64_t max_attempts = 0;
  std::string created_at;
  std::optional<std::int64_t> exit_code;
  std::string error;
  json::Value value;  // the object as received
};

struct GoalPage {
  std::vector<Goal> goals;
  std::optional<std::int64_t> next_before;
  std::optional<std::int64_t> next_after;
};

struct GoalEvent {
  std::int64_t schema_version = 0;
  std::int64_t sequence = 0;
  std::string goal_id;
  std::string type;
  std::int64_t attempt = 0;
  std::string created_at;
  std::string stream;
  std::string data;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> frame_id;
  std::optional<std::int64_t> dropped_bytes;
  std::optional<std::int64_t> dropped_frames;
};

// Any fault gives "server returned invalid response: <label>".
// Both take the reply by value: one handed over (std::move) is kept without a copy.
Result<Goal> decode_goal(json::Value value, std::string_view label);
Result<GoalPage> decode_goal_page(json::Value reply);
// The received object, marked to be written with HTML characters escaped.
json::Value goal_json(const Goal& goal);

// Members of another kind fail; unknown members are ignored.
std::optional<GoalEvent> decode_goal_event(const json::Value& value);
bool valid_goal_event(const GoalEvent& event);
// Declared order; empty strings and absent integers left out.
// The event's texts are moved into it.
json::Value goal_event_json(GoalEvent event);
// JSON: one line. Otherwise "output" data raw on its stream, and anything else
// one bracketed line with the service's text escaped.
Status render_goal_event(const output::Writer& out, GoalEvent event);

std::vector<std::string> goal_list_lines(const GoalPage& page);
std::vector<std::string> goal_lines(const Goal& goal);

// "rejected", "succeeded", "failed" and "timed_out".
bool terminal_goal_state(std::string_view state);
// 0 for "succeeded", 124 for "timed_out", a failed goal's exit code from 1 to
// 255, otherwise 1.
int goal_exit_status(const Goal& goal);
// The status as the command's end: success, or a bare ExitError.
Status goal_exit(const Goal& goal);

// GET /api/goals with the page's query; a long poll when waiting.
Result<GoalPage> list_goals(const Context& ctx, const api::Client& client, std::string_view computer,
                            std::int64_t before, std::int64_t after, std::int64_t limit, bool wait);
std::string goal_list_path(std::string_view computer, std::int64_t before, std::int64_t after, std::int64_t limit,
                           bool wait);
// The goal's current record; `segment` is its ID escaped as a path segment.
Result<Goal> get_goal(const Context& ctx, const api::Client& client, std::string_view segment);

}  // namespace vorn::command
