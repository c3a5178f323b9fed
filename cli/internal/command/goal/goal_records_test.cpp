/*
 * Tests the goal decoders, writers and formatters with table rows built from one minimal valid
 * goal. kGoal holds every member decode_goal requires, and with() swaps in or removes a single
 * member, so each row shows the effect of one change. Events come from event(), which fills just
 * the members valid_goal_event needs. Each rendering row runs once in plain mode and, where a JSON
 * form is given, again in JSON mode.
 */
#include "internal/command/goal/goal_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

// reason is present but empty, and exit_code and error are absent: the smallest goal decode_goal
// accepts.
const std::string kGoal =
    R"({"id":"g1","sequence":4,"computer_id":"box","email_id":"e1","source":"email","sender":"a@b.c",)"
    R"("decision":"accepted","reason":"","state":"running","attempts":1,"max_attempts":3,"created_at":"t"})";

// A raw value replaces or adds the member; nullopt erases it, which tests absence rather than
// null.
json::Value with(std::string_view member, std::optional<std::string> raw) {
  json::Value v = json::parse(kGoal).value();
  if (raw) {
    v.set(member, json::parse(*raw).value());
  } else {
    v.erase(member);
  }
  return v;
}

TEST(GoalRecords, DecodeGoal) {
  const struct {
    std::string name, member;
    std::optional<std::string> raw;
    bool accepted;
  } rows[] = {
      {"as it is", "id", R"("g1")", true},
      {"reason absent", "reason", std::nullopt, false},
      {"reason null", "reason", "null", false},
      {"reason empty", "reason", R"("")", true},
      {"sequence 0", "sequence", "0", false},
      {"sequence 1.0", "sequence", "1.0", true},
      {"sequence with a fraction", "sequence", "1.5", false},
      {"attempts absent", "attempts", std::nullopt, false},
      {"max_attempts as a string", "max_attempts", R"("3")", false},
      {"state blank", "state", R"(" ")", false},
      {"sender absent", "sender", std::nullopt, false},
      {"an extra member", "labels", R"(["x"])", true},
      {"exit_code 3", "exit_code", "3", true},
      {"exit_code as a string", "exit_code", R"("3")", false},
      {"error as a number", "error", "1", false},
  };
  // Every rejection must carry the label alone, whichever member failed; only a non-object gets
  // the extra ": expected object" detail, checked below.
  for (const auto& row : rows) {
    auto goal = decode_goal(with(row.member, row.raw), "response.goal");
    EXPECT_EQ(goal.has_value(), row.accepted) << row.name;
    if (!goal) {
      EXPECT_EQ(goal.error().text(), "server returned invalid response: response.goal") << row.name;
    }
  }
  auto not_object = decode_goal(json::Value("x"), "response.goal");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().text(), "server returned invalid response: response.goal: expected object");
}

TEST(GoalRecords, AGoalIsWrittenAsReceivedSortedAndEscaped) {
  json::Value v = with("note", R"("<a&b>")");
  // 4.0 is accepted as a whole number and appears as 4 in the expected string below.
  v.set("sequence", json::parse("4.0").value());
  auto goal = decode_goal(v, "response.goal");
  ASSERT_TRUE(goal.has_value());
  // The outer "t" member stays a raw <, so the escaping comes only from goal_json's flags on the
  // goal value; inside it keys come out sorted, and the unknown note member is kept.
  std::string written = json::write(json::Value::record({{"goal", goal_json(*goal)}, {"t", "<"}}));
  EXPECT_EQ(written,
            R"({"goal":{"attempts":1,"computer_id":"box","created_at":"t","decision":"accepted","email_id":"e1",)"
            R"("id":"g1","max_attempts":3,"note":"\u003ca\u0026b\u003e","reason":"","sender":"a@b.c","sequence":4,)"
            R"("source":"email","state":"running"},"t":"<"})");
}

TEST(GoalRecords, PagesNameTheFailingIndex) {
  auto page = [](std::string goals, std::string extra = "") {
    return json::parse(R"({"goals":[)" + goals + "]" + extra + "}").value();
  };
  // The first goal is valid and the second has sequence 0, so the error names index 1.
  auto bad = decode_goal_page(page(kGoal + "," + json::write(with("sequence", "0"))));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "server returned invalid response: response.goals[1]");
  // A null cursor is left unset, just as an absent one is.
  auto cursors = decode_goal_page(page(kGoal, R"(,"next_before":3,"next_after":null)"));
  ASSERT_TRUE(cursors.has_value());
  EXPECT_EQ(cursors->next_before, 3);
  EXPECT_FALSE(cursors->next_after.has_value());
  auto fraction = decode_goal_page(page("", R"(,"next_after":1.5)"));
  ASSERT_FALSE(fraction.has_value());
  EXPECT_EQ(fraction.error().text(), "server returned invalid response: response.next_after");
  // "goals": null is refused the same as an absent array.
  EXPECT_FALSE(decode_goal_page(json::parse(R"({"goals":null})").value()).has_value());
}

TEST(GoalRecords, ExitStatusOfAFinishedGoal) {
  const struct {
    std::string state;
    std::optional<std::int64_t> exit_code;
    int status;
  } rows[] = {
      {"succeeded", std::nullopt, 0}, {"timed_out", std::nullopt, 124}, {"failed", 3, 3},
      {"failed", 255, 255},           {"failed", 256, 1},               {"failed", 300, 1},
      {"failed", 0, 1},               {"failed", std::nullopt, 1},      {"rejected", std::nullopt, 1},
  };
  // 256 and 300 fall outside 1 to 255 and give 1, as do 0 and a missing code; rejected gives 1
  // whatever its code.
  for (const auto& row : rows) {
    Goal g;
    g.state = row.state;
    g.exit_code = row.exit_code;
    EXPECT_EQ(goal_exit_status(g), row.status) << row.state << " " << row.exit_code.value_or(-1);
  }
}

// schema_version 1, sequence 5 and a non-blank ID and time, so validity turns only on type and
// attempt.
GoalEvent event(std::string type, std::int64_t attempt = 1) {
  GoalEvent e;
  e.schema_version = 1;
  e.sequence = 5;
  e.goal_id = "g1";
  e.type = std::move(type);
  e.attempt = attempt;
  e.created_at = "t";
  return e;
}

TEST(GoalRecords, EventValidity) {
  EXPECT_TRUE(valid_goal_event(event("queued", 0)));
  EXPECT_TRUE(valid_goal_event(event("accepted", 0)));
  // output with attempt 0 fails because attempt 0 is allowed only for accepted, rejected and
  // queued.
  EXPECT_FALSE(valid_goal_event(event("output", 0)));
  EXPECT_FALSE(valid_goal_event(event("queued", -1)));
  GoalEvent no_schema = event("output");
  no_schema.schema_version = 0;
  EXPECT_FALSE(valid_goal_event(no_schema));
  // A string where an integer belongs makes decoding itself fail, before any validity check.
  EXPECT_FALSE(decode_goal_event(json::parse(R"({"sequence":"1"})").value()).has_value());
}

TEST(GoalRecords, RenderingOfEvents) {
  GoalEvent err_output = event("output");
  err_output.stream = "stderr";
  err_output.data = "oops\x1b[0m";
  GoalEvent out_output = event("output");
  out_output.data = "line\n";
  GoalEvent drop = event("drop");
  GoalEvent exited = event("exit");
  exited.exit_code = 0;
  exited.data = "done";
  // A type holding an escape sequence and data holding a carriage return check that plain lines
  // escape the service's text.
  GoalEvent hostile = event("note\x1b]0;x\x07");
  hostile.data = "a\rb";
  const struct {
    std::string name;
    GoalEvent event;
    std::string out, err, json;
  } rows[] = {
      {"stderr output raw, no line feed added", err_output, "", "oops\x1b[0m",
       R"({"schema_version":1,"sequence":5,"goal_id":"g1","type":"output","attempt":1,"created_at":"t","stream":"stderr","data":"oops\u001b[0m"})"},
      {"stdout output", out_output, "line\n", "", ""},
      {"a drop without counts", drop, "[drop] attempt=1 dropped_frames=0 dropped_bytes=0\n", "",
       R"({"schema_version":1,"sequence":5,"goal_id":"g1","type":"drop","attempt":1,"created_at":"t"})"},
      {"an exit code of 0 and data", exited, "[exit] attempt=1 exit_code=0: done\n", "",
       R"({"schema_version":1,"sequence":5,"goal_id":"g1","type":"exit","attempt":1,"created_at":"t","data":"done","exit_code":0})"},
      {"the service's text escaped", hostile, "[note\\x1b]0;x\\x07] attempt=1: a\\x0db\n", "", ""},
  };
  // The plain run must leave the other stream empty; rows with an empty json string skip the JSON
  // run.
  for (const auto& row : rows) {
    io::StringWriter out, err;
    ASSERT_TRUE(render_goal_event(output::Writer(out, err, false), row.event).has_value()) << row.name;
    EXPECT_EQ(out.str(), row.out) << row.name;
    EXPECT_EQ(err.str(), row.err) << row.name;
    if (row.json.empty()) continue;
    io::StringWriter jout, jerr;
    ASSERT_TRUE(render_goal_event(output::Writer(jout, jerr, true), row.event).has_value()) << row.name;
    // write_json ends the one-line record with a line feed.
    EXPECT_EQ(jout.str(), row.json + "\n") << row.name;
  }
}

TEST(GoalRecords, ListQueries) {
  EXPECT_EQ(goal_list_path("", 0, 0, 100, false), "/api/goals?limit=100");
  // The space in the computer ID becomes +, and limit stays last.
  EXPECT_EQ(goal_list_path("my box", 7, 0, 200, false), "/api/goals?computer_id=my+box&before=7&limit=200");
  EXPECT_EQ(goal_list_path("", 0, 0, 200, true), "/api/goals?after=0&limit=200&wait=true");
  // The & in the ID is percent-encoded so that it cannot start a new parameter; after 9 is sent as
  // given.
  EXPECT_EQ(goal_list_path("b&x", 0, 9, 200, true), "/api/goals?computer_id=b%26x&after=9&limit=200&wait=true");
}

TEST(GoalRecords, HumanLines) {
  auto goal = decode_goal(json::parse(kGoal).value(), "response.goal").value();
  // Seven lines while error is empty; setting it adds an eighth at the end.
  EXPECT_EQ(goal_lines(goal).size(), 7u);
  goal.error = "boom";
  auto lines = goal_lines(goal);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], "Source: email from a@b.c");
  EXPECT_EQ(lines[7], "Error: boom");
  EXPECT_EQ(goal_list_lines(GoalPage{}), std::vector<std::string>{"No goals."});
  // next_before 3 adds the --before hint after the gap note; next_after is unset.
  GoalPage page{{goal}, 3, std::nullopt};
  EXPECT_EQ(goal_list_lines(page),
            (std::vector<std::string>{"#4  running  box  g1  t",
                                      "Sequences are account-wide, so filtered lists can contain gaps.",
                                      "More goals: --before 3"}));
}

}  // namespace
}  // namespace vorn::command
