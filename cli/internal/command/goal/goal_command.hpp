// `goal`: inspecting, retrying and following durable e-mail goals.
//
// Following a goal to its end (`events --follow`, `watch`) ends with a status
// that mirrors the goal's outcome, so a script can wait on a goal as on a local
// process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "internal/command/goal/goal_records.hpp"
#include "internal/output/output.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::command {

// A goal event line may hold this many bytes with its line feed.
inline constexpr std::size_t kMaxGoalEventLine = std::size_t{8} << 20;

// The pause between polls, replaced in tests. Empty: a wait on the context.
struct GoalWatchSeams {
  std::function<Status(const Context&, std::chrono::milliseconds)> wait;
};

// Renders each event line of the body; `streamed` tells whether any was handed
// to the renderer, for the error record of a later failure.
Status consume_goal_events(io::Reader& body, const output::Writer& out, bool& streamed);

// The goal to watch: the newest accepted goal that is not final, going back
// page by page; else, by long poll, the next accepted goal to arrive.
Result<Goal> select_goal(const Context& ctx, const api::Client& client, std::string_view computer,
                         const GoalWatchSeams& seams = {});

// Follows the goal's event snapshots from the cursor until it is final, then
// writes the completion record (JSON) and ends with the goal's status.
// `streamed` is set once an event was rendered.
Status watch_goal(const Context& ctx, const api::Client& client, const output::Writer& out, std::int64_t after,
                  std::string_view segment, bool& streamed, const GoalWatchSeams& seams = {});

// The error a watch ends with: "goal watch timeout reached" (timeout, 124)
// whenever the watch's own deadline passed, whatever failed.
vorn::Error goal_watch_error(const output::Writer& out, bool streamed, const vorn::Error& err,
                             const Context& watch);

inline constexpr cli::Summary kGoal{.use = "goal", .short_help = "Inspect durable goals"};
std::unique_ptr<cli::Command> goal_command(const Dependencies& deps);

}  // namespace vorn::command
