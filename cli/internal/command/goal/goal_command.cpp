/*
 * Builds the `goal` command tree and the logic behind its five subcommands: listing goals, showing
 * or retrying one, streaming a goal's events and watching a goal to completion. Each subcommand
 * checks its flags and arguments first, then hands a request closure to `run`, which supplies the
 * API client and the output writer. Event lines from a stream and events from long-polled
 * snapshots go through the same decode, validate and render steps. A `streamed` flag travels with
 * them so that a later failure is reported after events already written. `select_goal` and
 * `watch_goal` share one pause helper, whose wait `GoalWatchSeams` can replace.
 */
#include "internal/command/goal/goal_command.hpp"

#include <utility>

#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/stream_error.hpp"
#include "platform/core/env.hpp"
#include "platform/net/http.hpp"

namespace vorn::command {

namespace {

using namespace std::chrono_literals;

// Page size for every list, event and snapshot request made here, and the largest `--limit` that
// `list` accepts.
constexpr std::int64_t kPageLimit = 200;
// Largest `--timeout` that `watch` accepts, in seconds; one more is refused before any request.
constexpr std::int64_t kMaxWatchTimeout = 2147483;
// Pause after a poll that gives no reason to poll again at once, so neither polling loop spins
// when the service answers immediately.
constexpr auto kPollPause = 500ms;

// Uses the test seam when one is set. Otherwise a true result from `wait_for` is taken as the
// context having ended, and its error, or a cancellation error when it has none, becomes the
// failure.
Status pause(const Context& ctx, const GoalWatchSeams& seams) {
  if (seams.wait) return seams.wait(ctx, kPollPause);
  if (ctx.wait_for(kPollPause)) return fail(ctx.err().value_or(canceled_error()));
  return ok();
}

// The closing JSON record of `events` and `watch`: type "complete", the caller's success verdict
// and the goal as rendered by `goal_json`.
json::Value goal_complete(bool success, const Goal& goal) {
  return json::Value::record({{"type", "complete"}, {"success", success}, {"goal", goal_json(goal)}});
}

// The argument as a path segment: trimmed, not blank, neither "." nor "..".
Result<std::string> goal_segment(const std::vector<std::string>& args) {
  auto id = required(args, 0, "goal");
  if (!id) return fail(id.error());
  return path_segment(*id, "goal");
}

// `list` shows one page of goals, optionally for a single computer; `--before` takes a previous
// page's `next_before`, and 0 means no cursor.
std::unique_ptr<cli::Command> list_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("list [computer]", "List durable goals");
  cmd->aliases = {"ls"};
  cmd->args = cli::maximum_args(1);
  cmd->flags().add_int("before", 0, 0, "Receipt sequence cursor");
  cmd->flags().add_int("limit", 0, 100, "Maximum goals");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    std::int64_t before = self.get_int("before").value_or(0);
    std::int64_t limit = self.get_int("limit").value_or(100);
    // Checked before any request, so a bad flag ends with a usage error and nothing is sent; a
    // limit of 200 is accepted and 201 is refused.
    if (before < 0 || limit < 1 || limit > kPageLimit) {
      return fail(invalid("before must be non-negative and limit must be between 1 and 200"));
    }
    std::string computer;
    // An argument that is blank after trimming fails as missing instead of widening the list; with
    // no argument, no computer filter is passed.
    if (!args.empty()) {
      auto named = required(args, 0, "computer");
      if (!named) return fail(named.error());
      computer = std::move(*named);
    }
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto page = list_goals(c, client, computer, before, 0, limit, false);
          if (!page) return fail(page.error());
          // Human output comes from `goal_list_lines`; only the JSON reply carries the goals array
          // and, when the service gave one, the next page's cursor.
          if (!out.json()) return out.fields(json::Value(), goal_list_lines(*page));
          json::Value goals = json::Value::array();
          for (const Goal& g : page->goals) goals.push(goal_json(g));
          json::Value reply = json::Value::record({{"success", true}, {"goals", std::move(goals)}});
          if (page->next_before) reply.set("next_before", *page->next_before);
          return output::write_json(out.remote_stdout(), reply, true);
        },
        deps, ctx);
  };
  return cmd;
}

using GoalFetch = Result<Goal> (*)(const Context&, const api::Client&, std::string_view segment);

// Posts the retry and decodes the goal the service returns, naming `response.goal` in any decode
// error.
Result<Goal> retry_goal(const Context& ctx, const api::Client& client, std::string_view segment) {
  auto reply = client.json(ctx, "POST", "/api/goals/" + std::string(segment) + "/retry");
  if (!reply) return fail(reply.error());
  return decode_goal(std::move(*reply), "response.goal");
}

// Builds `show` or `retry`, which differ only in the fetch function, help text and human output;
// any name other than "show" gets the retry help and the retry message.
std::unique_ptr<cli::Command> goal_by_id_command(std::string_view name, GoalFetch fetch, const Dependencies& deps) {
  static constexpr std::pair<std::string_view, std::string_view> kShortHelps[] = {
      {"show", "Show a durable goal"},
      {"retry", "Retry a failed goal"},
  };
  std::string_view help = name == "show" ? kShortHelps[0].second : kShortHelps[1].second;
  auto cmd = std::make_unique<cli::Command>(std::string(name) + " [goal]", std::string(help));
  cmd->args = cli::exact_args(1);
  bool show = name == "show";
  cmd->action = [deps, fetch, show](const Context& ctx, cli::Command& self,
                                    const std::vector<std::string>& args) -> Status {
    auto segment = goal_segment(args);
    if (!segment) return fail(segment.error());
    // Kept untrimmed: the retry message echoes the argument as typed, while the request path uses
    // the trimmed segment.
    std::string typed = args[0];
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto goal = fetch(c, client, *segment);
          if (!goal) return fail(goal.error());
          // Both commands write the same goal record in JSON; human output is the goal's lines for
          // show and a one-line confirmation for retry.
          std::vector<std::string> lines = show ? goal_lines(*goal) : std::vector<std::string>{"Retried goal " + typed};
          return out.fields(json::Value::map({{"goal", goal_json(*goal)}}), lines);
        },
        deps, ctx);
  };
  return cmd;
}

// `events` reads a goal's events as one record per line, then fetches the goal after the stream
// ends to choose the final record and the exit status.
std::unique_ptr<cli::Command> events_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("events [goal]", "Stream durable goal events");
  cmd->args = cli::exact_args(1);
  cmd->flags().add_int("after", 0, 0, "Sequence cursor");
  cmd->flags().add_int("through", 0, 0, "Final sequence");
  cmd->flags().add_bool("follow", 0, false, "Follow new events");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    std::int64_t after = self.get_int("after").value_or(0);
    std::int64_t through = self.get_int("through").value_or(0);
    // `--through` counts only when given, so an explicit 0 is told apart from the default and,
    // with the default after of 0, fails the range check.
    bool has_through = self.changed("through");
    bool follow = self.get_bool("follow").value_or(false);
    // The range must be non-empty: `--after 5 --through 5` is refused, as is any negative cursor.
    if (after < 0 || (has_through && after >= through)) return fail(invalid("invalid event cursor range"));
    auto segment = goal_segment(args);
    if (!segment) return fail(segment.error());
    std::string path = "/api/goals/" + *segment + "/events?after=" + std::to_string(after);
    if (has_through) path += "&through=" + std::to_string(through);
    path += std::string("&follow=") + (follow ? "true" : "false") + "&limit=" + std::to_string(kPageLimit);
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto body = client.stream(c, "GET", path);
          if (!body) return fail(body.error());
          bool streamed = false;
          // The body is closed as soon as reading stops, before either the read result or the goal
          // fetch is looked at.
          Status read = consume_goal_events(**body, out, streamed);
          (*body)->close();
          if (!read) return fail(streamed_error(out, streamed, read.error()));
          // The end of the stream says nothing about the goal's state, so the goal is fetched
          // separately; errors from here on also go through `streamed_error` so they are reported
          // after any rendered events.
          auto goal = get_goal(c, client, *segment);
          if (!goal) return fail(streamed_error(out, streamed, goal.error()));
          // With `--follow` the stream should end only once the goal is final; an earlier end is
          // an invalid response.
          if (follow && !terminal_goal_state(goal->state)) {
            return fail(streamed_error(out, streamed,
                                       api::make_error("goal event stream ended before a terminal state",
                                                       output::code::kInvalidResponse, 1)));
          }
          if (out.json()) {
            // Without `--follow` the completion record reports success whatever the state,
            // matching the zero exit below.
            bool success = !follow || goal->state == "succeeded";
            if (auto st = output::write_json(out.remote_stdout(), goal_complete(success, *goal), true); !st) {
              return st;
            }
          }
          // Only a followed goal turns its outcome into the exit status, through `goal_exit`.
          if (!follow) return ok();
          return goal_exit(*goal);
        },
        deps, ctx);
  };
  return cmd;
}

// `watch` follows one goal, named or selected, until it is final, optionally under a local
// deadline.
std::unique_ptr<cli::Command> watch_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("watch [goal]", "Watch a goal through completion");
  cmd->args = cli::maximum_args(1);
  cmd->flags().add_string("computer", 0, "", "Computer id or name");
  cmd->flags().add_int("timeout", 0, 0, "Timeout in seconds");
  cmd->flags().add_int("after", 0, 0, "Sequence cursor");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    std::int64_t timeout = self.get_int("timeout").value_or(0);
    std::int64_t after = self.get_int("after").value_or(0);
    // A timeout of 0 means no deadline.
    if (timeout < 0 || timeout > kMaxWatchTimeout || after < 0) {
      return fail(invalid("timeout and cursor must be non-negative whole numbers"));
    }
    std::string computer(trim_space(self.get_string("computer").value_or("")));
    std::optional<std::string> segment;
    if (!args.empty()) {
      auto named = goal_segment(args);
      if (!named) return fail(named.error());
      segment = std::move(*named);
    }
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          // A child context, with or without a deadline, so that `goal_watch_error` can tell this
          // watch's own deadline from other failures.
          Context watch = timeout > 0 ? c.with_timeout(std::chrono::seconds(timeout)) : c.with_cancel();
          // Cancels the watch context on every return from the closure, so the child context does
          // not outlive the watch.
          struct CancelOnExit {
            Context ctx;
            ~CancelOnExit() { ctx.cancel(); }
          } guard{watch};
          bool streamed = false;
          if (!segment) {
            auto chosen = select_goal(watch, client, computer);
            if (!chosen) return fail(goal_watch_error(out, false, chosen.error(), watch));
            // The id comes from the service, so it is checked as a path segment before it goes
            // into a URL; a failure names `response.goal.id`.
            auto picked = response_path_segment(chosen->id, "response.goal.id");
            if (!picked) return fail(goal_watch_error(out, false, picked.error(), watch));
            segment = std::move(*picked);
          }
          return watch_goal(watch, client, out, after, *segment, streamed);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

// Reads the body line by line until it ends, rendering each event as soon as it decodes; the first
// read, decode or render failure stops the loop.
Status consume_goal_events(io::Reader& body, const output::Writer& out, bool& streamed) {
  // An overlong line is turned into an API error with its own message instead of the reader's
  // error.
  net::LineReader lines(body, kMaxGoalEventLine);
  static constexpr std::string_view kLentMembers[] = {"data"};
  std::vector<json::LentString> lent;
  for (;;) {
    auto line = lines.next_view();
    if (!line) {
      if (line.error().is<net::LineTooLong>()) {
        return fail(output::make_error("goal event line exceeds 8 MiB", output::code::kAPIError, 1));
      }
      return fail(line.error());
    }
    // An empty optional marks a clean end of stream; blank lines between events are skipped.
    if (!line->has_value()) return ok();
    if (trim_space(**line).empty()) continue;
    // The data, an output event's bulk, is lent from the line and decoded once,
    // straight into the event.
    auto value = json::parse_lending(**line, kLentMembers, lent);
    std::optional<GoalEvent> event;
    if (value) event = decode_goal_event(*value);
    // The lent literal still holds JSON escapes; repeated `next` calls append the decoded text to
    // the event. The reservation is only a hint, since decoding can also grow the text, as when an
    // invalid byte becomes a three-byte replacement character.
    if (event && !lent.empty()) {
      json::LentDecoder data(lent.front().literal);
      event->data.reserve(lent.front().literal.size());
      while (data.next(event->data, lent.front().literal.size())) {
      }
    }
    // A line that is not JSON, does not decode as an event or fails validation is an invalid
    // response named `response.event`.
    if (!event || !valid_goal_event(*event)) return fail(invalid_response("response.event"));
    // Set before rendering, so a render failure is still reported as coming after streamed output.
    streamed = true;
    if (auto st = render_goal_event(out, std::move(*event)); !st) return st;
  }
}

// Two phases share `highest`, the largest sequence seen. First the list is walked back for an
// accepted goal that is not final. Then, from `highest`, new goals are long-polled for the first
// accepted one in any state. Example: pages holding 9 and 8, then 7, with none usable, give
// highest 9. An empty poll after 9 leaves the cursor at 9 and pauses. A poll returning a rejected
// 10 moves it to 10 without a pause, and the next poll returns accepted 11.
Result<Goal> select_goal(const Context& ctx, const api::Client& client, std::string_view computer,
                         const GoalWatchSeams& seams) {
  std::int64_t highest = 0;
  std::int64_t before = 0;
  for (bool first = true;; first = false) {
    auto page = list_goals(ctx, client, computer, before, 0, kPageLimit, false);
    if (!page) return fail(page.error());
    for (Goal& g : page->goals) {
      highest = std::max(highest, g.sequence);
      if (g.decision == "accepted" && !terminal_goal_state(g.state)) return std::move(g);
    }
    if (!page->next_before) break;
    // The first page's `before` is 0, so only the lower bound applies there; after that each
    // cursor must fall strictly below the previous one, or the walk could repeat forever.
    if (*page->next_before < 1 || (!first && *page->next_before >= before)) {
      return fail(invalid_response("non-advancing goal next_before cursor"));
    }
    before = *page->next_before;
  }
  std::int64_t after = highest;
  for (;;) {
    auto page = list_goals(ctx, client, computer, 0, after, kPageLimit, true);
    if (!page) return fail(page.error());
    for (Goal& g : page->goals) {
      highest = std::max(highest, g.sequence);
      // A final goal is also taken here, since every goal in this phase is newer than all those
      // walked.
      if (g.decision == "accepted") return std::move(g);
    }
    std::int64_t previous = after;
    if (page->next_after) {
      if (*page->next_after <= after) return fail(invalid_response("non-advancing goal next_after cursor"));
      after = *page->next_after;
    } else {
      // Without a cursor from the service, the largest sequence seen becomes the next cursor, so
      // an empty reply leaves it unchanged.
      after = highest;
    }
    // A service that answers the long poll at once with nothing new must not
    // make this a hot loop.
    if (after == previous) {
      if (auto st = pause(ctx, seams); !st) return fail(st.error());
    }
  }
}

// Each round fetches the goal and up to a page of events after the cursor, renders them in order
// and moves the cursor to the last one. A full page is followed at once by another poll. A short
// page ends the watch if the goal is final and otherwise pauses. Example: pages of 200, 1 and 1
// events poll with after 0, 200 and 201 and pause once.
Status watch_goal(const Context& ctx, const api::Client& client, const output::Writer& out, std::int64_t after,
                  std::string_view segment, bool& streamed, const GoalWatchSeams& seams) {
  // Every failure goes through `goal_watch_error`, so once the watch's deadline has passed any
  // error becomes the timeout error.
  auto failed = [&](const vorn::Error& err) { return fail(goal_watch_error(out, streamed, err, ctx)); };
  for (;;) {
    std::string path = "/api/goals/" + std::string(segment) + "/events/snapshot?after=" + std::to_string(after) +
                       "&limit=" + std::to_string(kPageLimit) + "&wait=true";
    auto reply = client.long_poll_json(ctx, "GET", path);
    if (!reply) return failed(reply.error());
    auto goal = decode_goal(json::member_or_null(*reply, "goal"), "response.goal");
    if (!goal) return failed(goal.error());
    auto events = api::array(json::member_or_null(*reply, "events"), "response.events");
    if (!events) return failed(events.error());
    for (const json::Value& item : *events) {
      auto event = decode_goal_event(item);
      // An event at or below the cursor was shown already: a service repeating
      // itself would otherwise be shown twice, and a full page of repeats
      // re-polled at once, forever.
      if (!event || !valid_goal_event(*event) || event->sequence <= after) {
        return failed(invalid_response("response.events"));
      }
      after = event->sequence;
      streamed = true;
      if (auto st = render_goal_event(out, std::move(*event)); !st) return failed(st.error());
    }
    // A full page may leave events behind, so the goal's state is acted on only after a short page
    // shows the events are drained.
    if (static_cast<std::int64_t>(events->size()) >= kPageLimit) continue;
    if (terminal_goal_state(goal->state)) {
      if (out.json()) {
        auto st = output::write_json(out.remote_stdout(), goal_complete(goal->state == "succeeded", *goal), true);
        if (!st) return failed(st.error());
      }
      return goal_exit(*goal);
    }
    if (auto st = pause(ctx, seams); !st) return failed(st.error());
  }
}

// Only a passed deadline is mapped; a watch context that was merely canceled passes `err` through
// unchanged.
vorn::Error goal_watch_error(const output::Writer& out, bool streamed, const vorn::Error& err, const Context& watch) {
  auto ended = watch.err();
  if (ended && ended->is<DeadlineExceeded>()) {
    return streamed_error(out, streamed, output::make_error("goal watch timeout reached", output::code::kTimeout, 124));
  }
  return streamed_error(out, streamed, err);
}

// `show` and `retry` share one builder and differ by the fetch function passed in.
std::unique_ptr<cli::Command> goal_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kGoal);
  cmd->add(list_command(deps));
  cmd->add(goal_by_id_command("show", get_goal, deps));
  cmd->add(goal_by_id_command("retry", retry_goal, deps));
  cmd->add(events_command(deps));
  cmd->add(watch_command(deps));
  return cmd;
}

}  // namespace vorn::command
