/*
 * Decodes the service's goal records, goal pages and goal events from JSON, checks them, and turns
 * them into terminal lines, JSON output, query paths and exit statuses. decode_goal checks each
 * member the client reads through the small read_ helpers, then keeps the whole received object,
 * which goal_json later writes back. decode_goal_page runs decode_goal over each array element and
 * then reads the two cursors. Events are decoded leniently by decode_goal_event and judged
 * separately by valid_goal_event before render_goal_event shows them. list_goals and get_goal
 * fetch through the API client and pass the reply to the page or goal decoder.
 */
#include "internal/command/goal/goal_records.hpp"

#include <cmath>

#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "platform/core/env.hpp"

namespace vorn::command {

namespace {

// Absent or null: none. A whole number: it. Anything else: a fault.
bool read_integer(const json::Value& object, std::string_view key, std::optional<std::int64_t>& out) {
  // member_or_null yields a null value for an absent key, so an absent member and an explicit null
  // are treated alike and leave out untouched.
  const json::Value& v = json::member_or_null(object, key);
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  // as_int64 gives no value for a number that is not whole, so 1.0 passes as 1 and 1.5 fails, as
  // the tests show.
  out = v.as_int64();
  return out.has_value();
}

bool read_required_integer(const json::Value& object, std::string_view key, std::int64_t& out) {
  std::optional<std::int64_t> value;
  // Unlike read_integer, absence or null is a fault here: value stays empty and the second test
  // fails.
  if (!read_integer(object, key, value) || !value) return false;
  out = *value;
  return true;
}

bool read_string(const json::Value& object, std::string_view key, std::string& out) {
  const json::Value& v = json::member_or_null(object, key);
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

bool read_non_blank(const json::Value& object, std::string_view key, std::string& out) {
  // An absent or null member leaves out as it was, which for a fresh Goal is empty, so it fails
  // the blank test too; " " fails as well.
  return read_string(object, key, out) && !trim_space(out).empty();
}

}  // namespace

Result<Goal> decode_goal(json::Value value, std::string_view label) {
  auto object = api::object(value, label);
  if (!object) return fail(object.error());
  Goal g;
  // reason is fetched separately because it must be present yet may be empty: reason.is_string()
  // rejects absence and null before read_string, which would accept them.
  const json::Value& reason = json::member_or_null(value, "reason");
  // The && chain stops at the first fault, so later members stay unread, and every fault gives the
  // same label-only error. sequence must be at least 1, while exit_code and error may be absent.
  bool valid = read_non_blank(value, "id", g.id) && read_required_integer(value, "sequence", g.sequence) &&
               g.sequence >= 1 && read_non_blank(value, "computer_id", g.computer_id) &&
               read_non_blank(value, "email_id", g.email_id) && read_non_blank(value, "source", g.source) &&
               read_non_blank(value, "sender", g.sender) && read_non_blank(value, "decision", g.decision) &&
               reason.is_string() && read_string(value, "reason", g.reason) &&
               read_non_blank(value, "state", g.state) && read_required_integer(value, "attempts", g.attempts) &&
               read_required_integer(value, "max_attempts", g.max_attempts) &&
               read_non_blank(value, "created_at", g.created_at) && read_integer(value, "exit_code", g.exit_code) &&
               read_string(value, "error", g.error);
  if (!valid) return fail(invalid_response(label));
  // The whole object, unknown members included, is kept only after every check passed; goal_json
  // writes it back.
  g.value = std::move(value);
  return g;
}

Result<GoalPage> decode_goal_page(json::Value reply) {
  json::Value* member = reply.find("goals");
  // An absent "goals" member becomes a null value, which api::array refuses just as it refuses an
  // explicit null, so a page always needs the array.
  auto goals = api::array(member == nullptr ? json::Value() : std::move(*member), "response.goals");
  if (!goals) return fail(goals.error());
  GoalPage page;
  page.goals.reserve(goals->size());
  for (std::size_t i = 0; i < goals->size(); ++i) {
    // Each element is moved out of the array rather than copied; the label names its index, so a
    // fault in the second element reads response.goals[1].
    auto goal = decode_goal(std::move((*goals)[i]), "response.goals[" + std::to_string(i) + "]");
    if (!goal) return fail(goal.error());
    page.goals.push_back(std::move(*goal));
  }
  // Both cursors are optional: absent or null leaves the member unset, and anything else must pass
  // response_integer, so next_after 1.5 fails with label response.next_after.
  for (auto [key, out] : {std::pair{"next_before", &page.next_before}, std::pair{"next_after", &page.next_after}}) {
    const json::Value* v = reply.find(key);
    if (v == nullptr || v->is_null()) continue;
    auto n = response_integer(v, std::string("response.") + key);
    if (!n) return fail(n.error());
    *out = *n;
  }
  return page;
}

json::Value goal_json(const Goal& goal) {
  // A copy of the stored object; the flags change only how it is written, with keys sorted and
  // HTML characters such as < written as escapes.
  json::Value v = goal.value;
  v.set_sorted_keys(true);
  v.set_escape_html(true);
  return v;
}

std::optional<GoalEvent> decode_goal_event(const json::Value& value) {
  // Only a non-object fails outright; each read_ helper leaves absent members at their defaults
  // and fails only on a member of the wrong kind.
  if (!value.is_object()) return std::nullopt;
  GoalEvent e;
  std::optional<std::int64_t> schema, sequence, attempt;
  bool valid = read_integer(value, "schema_version", schema) && read_integer(value, "sequence", sequence) &&
               read_string(value, "goal_id", e.goal_id) && read_string(value, "type", e.type) &&
               read_integer(value, "attempt", attempt) && read_string(value, "created_at", e.created_at) &&
               read_string(value, "stream", e.stream) && read_string(value, "data", e.data) &&
               read_integer(value, "exit_code", e.exit_code) && read_integer(value, "frame_id", e.frame_id) &&
               read_integer(value, "dropped_bytes", e.dropped_bytes) &&
               read_integer(value, "dropped_frames", e.dropped_frames);
  if (!valid) return std::nullopt;
  // Absent integers become 0, which valid_goal_event then rejects for schema_version and sequence.
  e.schema_version = schema.value_or(0);
  e.sequence = sequence.value_or(0);
  e.attempt = attempt.value_or(0);
  return e;
}

bool valid_goal_event(const GoalEvent& e) {
  if (e.schema_version < 1 || e.sequence < 1) return false;
  if (trim_space(e.goal_id).empty() || trim_space(e.type).empty() || trim_space(e.created_at).empty()) return false;
  // A positive attempt is valid for any type; attempt 0 is valid only for the three types below,
  // so an output event with attempt 0 fails, and a negative attempt always fails.
  if (e.attempt >= 1) return true;
  return e.attempt == 0 && (e.type == "accepted" || e.type == "rejected" || e.type == "queued");
}

json::Value goal_event_json(GoalEvent e) {
  // The fixed members always go in, in this order, even when empty or 0; the optional ones follow
  // only when set.
  json::Value v = json::Value::record({{"schema_version", e.schema_version},
                                       {"sequence", e.sequence},
                                       {"goal_id", std::move(e.goal_id)},
                                       {"type", e.type},
                                       {"attempt", e.attempt},
                                       {"created_at", std::move(e.created_at)}});
  if (!e.stream.empty()) v.set("stream", std::move(e.stream));
  // The bulk of an output event: moved, not copied.
  if (!e.data.empty()) v.set("data", std::move(e.data));
  for (auto [key, value] : {std::pair{"exit_code", &e.exit_code}, std::pair{"frame_id", &e.frame_id},
                            std::pair{"dropped_bytes", &e.dropped_bytes},
                            std::pair{"dropped_frames", &e.dropped_frames}}) {
    // A set optional is written even when it holds 0, so exit_code 0 appears in the output.
    if (*value) v.set(key, **value);
  }
  return v;
}

Status render_goal_event(const output::Writer& out, GoalEvent e) {
  // JSON mode writes the whole event as one record, whatever its type.
  if (out.json()) return output::write_json(out.remote_stdout(), goal_event_json(std::move(e)));
  if (e.type == "output") {
    // The goal's own process output, passed on as exec passes a command's.
    if (e.data.empty()) return ok();
    // Written with no line feed added and no escaping; any stream other than "stderr" goes to
    // standard output.
    return (e.stream == "stderr" ? out.remote_stderr() : out.remote_stdout()).write(e.data);
  }
  // The type and data come from the service and, through a goal, from outside
  // e-mail: escaped, so they can neither repaint the terminal nor forge a line.
  std::string line = "[" + output::safe_operator_text(e.type) + "] attempt=" + std::to_string(e.attempt);
  // exit_code is shown whenever it is set, 0 included.
  if (e.exit_code) line += " exit_code=" + std::to_string(*e.exit_code);
  if (e.type == "drop") {
    // A drop line always shows both counts, 0 when the service sent none.
    line += " dropped_frames=" + std::to_string(e.dropped_frames.value_or(0));
    line += " dropped_bytes=" + std::to_string(e.dropped_bytes.value_or(0));
  }
  if (!e.data.empty()) line += ": " + output::safe_operator_text(e.data);
  line.push_back('\n');
  return out.remote_stdout().write(line);
}

std::vector<std::string> goal_list_lines(const GoalPage& page) {
  // An empty page gives just this line, with no gap note and no --before hint even if next_before
  // is set.
  if (page.goals.empty()) return {"No goals."};
  std::vector<std::string> lines;
  for (const Goal& g : page.goals) {
    lines.push_back("#" + std::to_string(g.sequence) + "  " + g.state + "  " + g.computer_id + "  " + g.id + "  " +
                    g.created_at);
  }
  lines.emplace_back("Sequences are account-wide, so filtered lists can contain gaps.");
  // Only the older-page cursor is offered; next_after is not shown.
  if (page.next_before) lines.push_back("More goals: --before " + std::to_string(*page.next_before));
  return lines;
}

std::vector<std::string> goal_lines(const Goal& g) {
  std::vector<std::string> lines = {
      "Goal: " + g.id,
      "Sequence: " + std::to_string(g.sequence) + " (account-wide)",
      "State: " + g.state,
      "Computer: " + g.computer_id,
      "Source: " + g.source + " from " + g.sender,
      "Attempts: " + std::to_string(g.attempts) + "/" + std::to_string(g.max_attempts),
      "Created: " + g.created_at,
  };
  // Error gets a line only when non-empty, so a goal gives seven lines or eight.
  if (!g.error.empty()) lines.push_back("Error: " + g.error);
  return lines;
}

bool terminal_goal_state(std::string_view state) {
  return state == "rejected" || state == "succeeded" || state == "failed" || state == "timed_out";
}

int goal_exit_status(const Goal& goal) {
  if (goal.state == "succeeded") return 0;
  if (goal.state == "timed_out") return 124;
  // A failed goal passes on its own exit code only within 1 to 255; 0, 256 or a missing code gives
  // 1, as does rejected or any other state.
  if (goal.state == "failed" && goal.exit_code && *goal.exit_code >= 1 && *goal.exit_code <= 255) {
    return static_cast<int>(*goal.exit_code);
  }
  return 1;
}

Status goal_exit(const Goal& goal) {
  int status = goal_exit_status(goal);
  if (status == 0) return ok();
  return fail(output::exit_error(status));
}

std::string goal_list_path(std::string_view computer, std::int64_t before, std::int64_t after, std::int64_t limit,
                           bool wait) {
  std::string path = "/api/goals?";
  // escape_query encodes the computer ID, so "my box" becomes my+box and "b&x" becomes b%26x.
  if (!computer.empty()) path += "computer_id=" + escape_query(computer) + "&";
  if (before != 0) path += "before=" + std::to_string(before) + "&";
  // When waiting, after is always sent, 0 included, so a long poll has a cursor: ("", 0, 0, 200,
  // true) gives /api/goals?after=0&limit=200&wait=true.
  if (after != 0 || wait) path += "after=" + std::to_string(after) + "&";
  // Each earlier parameter ends with &, and limit, always present, closes the query, so no stray &
  // is left.
  path += "limit=" + std::to_string(limit);
  if (wait) path += "&wait=true";
  return path;
}

Result<GoalPage> list_goals(const Context& ctx, const api::Client& client, std::string_view computer,
                            std::int64_t before, std::int64_t after, std::int64_t limit, bool wait) {
  std::string path = goal_list_path(computer, before, after, limit, wait);
  // A waiting request uses the long-poll call; otherwise an ordinary JSON request is made.
  auto reply = wait ? client.long_poll_json(ctx, "GET", path) : client.json(ctx, "GET", path);
  if (!reply) return fail(reply.error());
  return decode_goal_page(std::move(*reply));
}

Result<Goal> get_goal(const Context& ctx, const api::Client& client, std::string_view segment) {
  // segment is joined as given, so the caller must have escaped it already.
  auto reply = client.json(ctx, "GET", "/api/goals/" + std::string(segment));
  if (!reply) return fail(reply.error());
  return decode_goal(std::move(*reply), "response.goal");
}

}  // namespace vorn::command
