/*
 * Exercises the `goal` commands end to end against a fake HTTP service, and calls `watch_goal` and
 * `select_goal` directly with a wait seam that records pauses. Builders produce goal records,
 * event lines and snapshot replies as JSON text. Routes set by one case stay in place for later
 * cases in the same test, which some of them rely on. Tests check exit statuses, exact stdout and
 * stderr, request queries and the number of pauses.
 */
#include "internal/command/goal/goal_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/command/computer/computer_test_fixture.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

// A goal record as JSON text for computer `box`; `extra` is inserted raw before the closing brace,
// so it must begin with a comma, as in `,"exit_code":3`.
std::string goal(std::string_view id, int sequence, std::string_view state, std::string_view decision = "accepted",
                 std::string_view extra = "") {
  return R"({"id":")" + std::string(id) + R"(","sequence":)" + std::to_string(sequence) +
         R"(,"computer_id":"box","email_id":"e","source":"email","sender":"s","decision":")" + std::string(decision) +
         R"(","reason":"","state":")" + std::string(state) +
         R"(","attempts":1,"max_attempts":3,"created_at":"t")" + std::string(extra) + "}";
}

// An event line for goal g1 without a line feed; `data` is inserted raw between quotes, so it must
// already be JSON-escaped, and an empty `data` omits the member.
std::string event_line(int sequence, std::string_view type = "note", std::string_view data = "") {
  std::string e = R"({"schema_version":1,"sequence":)" + std::to_string(sequence) +
                  R"(,"goal_id":"g1","type":")" + std::string(type) + R"(","attempt":1,"created_at":"t")";
  if (!data.empty()) e += R"(,"data":")" + std::string(data) + "\"";
  return e + "}";
}

class GoalCommandTest : public testing::ComputerCommandTest {
 protected:
  // Routes the event stream to one body of newline-separated JSON, sent as a single chunk.
  void events_reply(std::string body) {
    fake::Reply r;
    r.headers = {{"Content-Type", "application/x-ndjson"}};
    r.chunks.push_back({std::move(body)});
    fake.route("GET", "/api/goals/g1/events", r);
  }
};

// Every row must fail with status 2 and its exact message, and the whole table must send no
// request. `--through 0` fails because the default after of 0 is not below it; 2147484 is one
// above the largest timeout.
TEST_F(GoalCommandTest, FlagAndArgumentChecksComeBeforeAnyRequest) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"goal", "list", "--limit", "0"}, "before must be non-negative and limit must be between 1 and 200"},
      {{"goal", "list", "--before", "-1"}, "before must be non-negative and limit must be between 1 and 200"},
      {{"goal", "list", " "}, "computer is required"},
      {{"goal", "show", " "}, "goal is required"},
      {{"goal", "retry", ".."}, R"(invalid goal "..": "." and ".." are not names)"},
      {{"goal", "events", "g1", "--after", "-1"}, "invalid event cursor range"},
      {{"goal", "events", "g1", "--through", "5", "--after", "5"}, "invalid event cursor range"},
      {{"goal", "events", "g1", "--through", "0"}, "invalid event cursor range"},
      {{"goal", "watch", "--timeout", "2147484"}, "timeout and cursor must be non-negative whole numbers"},
      {{"goal", "watch", "--after", "-1"}, "timeout and cursor must be non-negative whole numbers"},
      {{"goal", "watch", ""}, "goal is required"},
  };
  for (const auto& row : rows) {
    auto o = vorn(row.args);
    EXPECT_EQ(o.status, 2) << row.error;
    EXPECT_EQ(o.err, "Error: " + row.error + "\n") << row.error;
  }
  EXPECT_EQ(requests(), 0u);
}

TEST_F(GoalCommandTest, ListShowAndRetry) {
  reply("GET", "/api/goals", R"({"goals":[)" + goal("g1", 4, "running", "accepted", R"(,"note":"<&>")") +
                                 R"(],"next_before":3})");
  // The space in the computer name is encoded as `+` in the query, and the zero before cursor is
  // left out.
  auto human = vorn({"goal", "list", "my box", "--limit", "200"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out,
            "#4  running  box  g1  t\nSequences are account-wide, so filtered lists can contain gaps.\n"
            "More goals: --before 3\n");
  EXPECT_EQ(fake.requests().back().target, "/api/goals?computer_id=my+box&limit=200");
  auto json = vorn({"goal", "list", "--json"});
  EXPECT_EQ(json.out.substr(0, 26), R"({"success":true,"goals":[{)");
  // JSON output escapes `<`, `&` and `>` in strings, seen here in an extra member the goal carried
  // through.
  EXPECT_NE(json.out.find(R"("note":"\u003c\u0026\u003e")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"(],"next_before":3})"), std::string::npos) << json.out;

  reply("GET", "/api/goals", R"({"goals":[]})");
  EXPECT_EQ(vorn({"goal", "ls"}).out, "No goals.\n");

  reply("POST", "/api/goals/g1/retry", goal("g1", 4, "queued"));
  auto retried = vorn({"goal", "retry", " g1 "});
  EXPECT_EQ(retried.status, 0) << retried.err;
  // The message keeps the spaces as typed, while the request went to the trimmed path.
  EXPECT_EQ(retried.out, "Retried goal  g1 \n");
  reply("GET", "/api/goals/g1", goal("g1", 4, "failed", "accepted", R"(,"error":"boom")"));
  auto shown = vorn({"goal", "show", "g1", "--json"});
  EXPECT_EQ(shown.out.substr(0, 16), R"({"goal":{"attemp)");
  EXPECT_NE(shown.out.find(R"(},"success":true})"), std::string::npos) << shown.out;
  // A 409 reply's `detail` becomes the error text, with exit status 1.
  reply("POST", "/api/goals/g1/retry", R"({"detail":"goal is not failed"})", 409);
  auto refused = vorn({"goal", "retry", "g1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: goal is not failed\n");
}

// Each row checks the exit status and that the events request carried the expected query. Without
// `--follow` a failed goal exits 0; with it the goal's exit code is used, or 1 when that code is
// out of range or the stream ends before a final state.
TEST_F(GoalCommandTest, EventsAndTheirExitStatuses) {
  const struct {
    std::string name;
    std::vector<std::string> flags;
    std::string final_goal;
    std::string body;
    int status;
    std::string target_query;
  } rows[] = {
      {"without --follow a failed goal still ends with 0", {}, goal("g1", 1, "failed"), event_line(1) + "\n", 0,
       "after=0&follow=false&limit=200"},
      {"--follow ends with the goal's exit code", {"--follow", "--through", "9"},
       goal("g1", 1, "failed", "accepted", R"(,"exit_code":3)"), event_line(1) + "\n\n", 3,
       "after=0&through=9&follow=true&limit=200"},
      {"... and 1 for a code out of range", {"--follow"}, goal("g1", 1, "failed", "accepted", R"(,"exit_code":300)"),
       "", 1, "after=0&follow=true&limit=200"},
      {"--follow ending before a final state", {"--follow", "--after", "2"}, goal("g1", 1, "running"), "", 1,
       "after=2&follow=true&limit=200"},
  };
  for (const auto& row : rows) {
    events_reply(row.body);
    reply("GET", "/api/goals/g1", row.final_goal);
    std::vector<std::string> args = {"goal", "events", "g1"};
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    auto o = vorn(args);
    EXPECT_EQ(o.status, row.status) << row.name << ": " << o.err;
    bool found = false;
    for (const auto& r : fake.requests()) found = found || (r.path == "/api/goals/g1/events" && r.query == row.target_query);
    EXPECT_TRUE(found) << row.name;
  }
  // Routes from the last row still apply, an empty stream and a running goal, so following fails
  // with the early-end message.
  auto ended = vorn({"goal", "events", "g1", "--follow"});
  EXPECT_EQ(ended.err, "Error: goal event stream ended before a terminal state\n");

  // The first event is rendered before the bad second line, so in JSON mode the error record
  // follows it on stdout and stderr stays empty.
  events_reply(event_line(1, "note", "hi") + "\nnot json\n");
  reply("GET", "/api/goals/g1", goal("g1", 1, "succeeded"));
  auto broken = vorn({"goal", "events", "g1", "--json"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, event_line(1, "note", "hi") + "\n" +
                            R"({"type":"error","success":false,"code":"invalid_response",)"
                            R"("error":"server returned invalid response: response.event"})"
                            "\n");
  EXPECT_EQ(broken.err, "");

  // The succeeded goal routed above still applies, so the completion record reports success.
  events_reply(event_line(1) + "\n");
  auto complete = vorn({"goal", "events", "g1", "--json"});
  EXPECT_EQ(complete.status, 0);
  EXPECT_NE(complete.out.find("\n{\"type\":\"complete\",\"success\":true,\"goal\":{"), std::string::npos)
      << complete.out;
}

TEST_F(GoalCommandTest, OutputEventsPassTheirDataDecodedOnce) {
  const std::string head = R"({"schema_version":1,"sequence":1,"goal_id":"g1","type":"output","attempt":1,)"
                           R"("created_at":"t","stream":"stdout","data":)";
  // An invalid byte decodes longer than it was written; the last of repeated
  // names counts.
  const std::string events = head + "\"a\\u003c\\n\xFF" + std::string(300, 'x') + "\"}\n" +
                             head + R"("first","data":"last"})" "\n";
  reply("GET", "/api/goals/g1", goal("g1", 1, "succeeded"));

  events_reply(events);
  auto human = vorn({"goal", "events", "g1"});
  EXPECT_EQ(human.status, 0) << human.err;
  // Human output writes the decoded bytes with no separator: the escaped `<` and line feed become
  // real ones, the invalid byte becomes the three-byte replacement character, and of the second
  // event's two `data` members only the last is used.
  EXPECT_EQ(human.out, "a<\n\xEF\xBF\xBD" + std::string(300, 'x') + "last");

  events_reply(events);
  auto json = vorn({"goal", "events", "g1", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // Written back with the same members in the same order.
  EXPECT_EQ(json.out.substr(0, json.out.find("\n{\"type\":\"complete\"") + 1),
            head + "\"a<\\n\xEF\xBF\xBD" + std::string(300, 'x') + "\"}\n" + head + R"("last"})" "\n");

  // A `data` that is a number rather than a string fails event decoding.
  events_reply(head + "5}\n");
  EXPECT_EQ(vorn({"goal", "events", "g1"}).err, "Error: server returned invalid response: response.event\n");
}

class GoalWatchTest : public GoalCommandTest {
 protected:
  GoalWatchSeams seams() {
    GoalWatchSeams s;
    // Records each pause instead of sleeping; after `max_pauses` it fails as canceled, so a loop
    // that never ends fails the test rather than hanging.
    s.wait = [this](const Context&, std::chrono::milliseconds d) -> Status {
      pauses.push_back(d);
      if (pauses.size() >= max_pauses) return fail(canceled_error());
      return ok();
    };
    return s;
  }
  // A client for the fake service with an API key and a home directory that does not exist.
  api::Client client() {
    return api::Client::make({{"HOME", "/nonexistent"}, {"VORN_API_KEY", "k"}}, fake.base_url()).value();
  }
  std::vector<std::chrono::milliseconds> pauses;
  std::size_t max_pauses = 100;
};

// A snapshot for goal g1 in `state`, holding `count` events numbered upward from `from`.
std::string snapshot(std::string_view state, int from, int count) {
  std::string events;
  for (int i = 0; i < count; ++i) events += (i ? "," : "") + event_line(from + i);
  return R"({"goal":)" + goal("g1", 1, state) + R"(,"events":[)" + events + "]}";
}

TEST_F(GoalWatchTest, FullPagesRepollAtOnceAndShortOnesPause) {
  // Served in order with the last repeating: a full page of 200, then one event while running,
  // then one when succeeded.
  std::vector<std::string> replies = {snapshot("running", 1, 200), snapshot("running", 201, 1),
                                      snapshot("succeeded", 202, 1)};
  auto served = std::make_shared<std::size_t>(0);
  fake.route("GET", "/api/goals/g1/events/snapshot", [replies, served](const fake::Request&) {
    return fake::Reply::json(200, replies[std::min((*served)++, replies.size() - 1)]);
  });
  io::StringWriter out, err;
  bool streamed = false;
  Status st = watch_goal(Context::background(), client(), output::Writer(out, err, false), 0, "g1", streamed, seams());
  EXPECT_TRUE(st.has_value()) << st.error().text();
  // Only the short page of the running goal pauses; the full page is polled past at once, and the
  // final page ends the watch.
  EXPECT_EQ(pauses.size(), 1u);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "after=0&limit=200&wait=true");
  EXPECT_EQ(reqs[1].query, "after=200&limit=200&wait=true");
  EXPECT_EQ(reqs[2].query, "after=201&limit=200&wait=true");
}

TEST_F(GoalWatchTest, ARepeatedSequenceFails) {
  reply("GET", "/api/goals/g1/events/snapshot", snapshot("running", 5, 1));
  io::StringWriter out, err;
  bool streamed = false;
  // The cursor is 5 and the reply's only event is 5, so it counts as already shown and the reply
  // is invalid.
  Status st = watch_goal(Context::background(), client(), output::Writer(out, err, true), 5, "g1", streamed, seams());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "server returned invalid response: response.events");
}

TEST_F(GoalWatchTest, TheLocalTimeoutEndsAHeldPollWith124) {
  fake::Reply first = fake::Reply::json(200, snapshot("running", 1, 1));
  auto served = std::make_shared<int>(0);
  fake.route("GET", "/api/goals/g1/events/snapshot", [first, served](const fake::Request&) {
    // The first poll returns one event; every later poll is held open.
    if ((*served)++ == 0) return first;
    fake::Reply held;
    held.hold_open = true;
    return held;
  });
  // With a one-second timeout the held poll is cut off by the watch's deadline; the event already
  // written is followed by the timeout error record, and the exit status is 124.
  auto o = vorn({"goal", "watch", "g1", "--timeout", "1", "--json"});
  EXPECT_EQ(o.status, 124) << o.err;
  EXPECT_EQ(o.out, event_line(1) + "\n" +
                       R"({"type":"error","success":false,"code":"timeout","error":"goal watch timeout reached"})"
                       "\n");
}

TEST_F(GoalWatchTest, AWatchedGoalEndsWithItsStatusAndTheCompletionRecord) {
  const struct {
    std::string goal;
    int status;
    std::string success;
  } rows[] = {
      {goal("g1", 1, "succeeded"), 0, "true"},
      {goal("g1", 1, "failed", "accepted", R"(,"exit_code":3)"), 3, "false"},
      {goal("g1", 1, "timed_out"), 124, "false"},
      {goal("g1", 1, "rejected"), 1, "false"},
  };
  // A final goal in the first snapshot ends the watch at once; the status follows the state, and
  // the record carries the goal as the JSON library writes it back.
  for (const auto& row : rows) {
    reply("GET", "/api/goals/g1/events/snapshot", R"({"goal":)" + row.goal + R"(,"events":[)" + event_line(1) + "]}");
    auto o = vorn({"goal", "watch", "g1", "--json"});
    EXPECT_EQ(o.status, row.status) << row.goal << o.err;
    EXPECT_EQ(o.out, event_line(1) + "\n" + R"({"type":"complete","success":)" + row.success + R"(,"goal":)" +
                         json::write(json::parse(row.goal).value()) + "}\n")
        << row.goal;
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(GoalCommandTest, AnEventLineBeyondItsBoundFails) {
  // A line of exactly the bound with no line feed is over it, because the bound counts the line
  // feed.
  events_reply(std::string(kMaxGoalEventLine, 'x'));
  auto o = vorn({"goal", "events", "g1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: goal event line exceeds 8 MiB\n");
}

TEST_F(GoalWatchTest, SelectionGoesBackThroughPagesThenPollsForward) {
  // Two pages walk back through a final accepted 9, a rejected 8 and a final 7. Polls after 9 then
  // return nothing, a rejected 10 and an accepted 11, which is chosen although final.
  auto served = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
      R"({"goals":[)" + goal("g9", 9, "succeeded") + "," + goal("g8", 8, "running", "rejected") +
          R"(],"next_before":8})",
      R"({"goals":[)" + goal("g7", 7, "failed") + "]}",
      R"({"goals":[]})",
      R"({"goals":[)" + goal("g10", 10, "succeeded", "rejected") + "]}",
      R"({"goals":[)" + goal("g11", 11, "succeeded") + "]}",
  });
  auto at = std::make_shared<std::size_t>(0);
  fake.route("GET", "/api/goals", [served, at](const fake::Request&) {
    return fake::Reply::json(200, (*served)[std::min((*at)++, served->size() - 1)]);
  });
  auto chosen = select_goal(Context::background(), client(), "box", seams());
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
  EXPECT_EQ(chosen->id, "g11");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].query, "computer_id=box&limit=200");
  EXPECT_EQ(reqs[1].query, "computer_id=box&before=8&limit=200");
  // Polling starts after 9, the highest sequence walked; the empty reply leaves the cursor there,
  // so the same query repeats.
  EXPECT_EQ(reqs[2].query, "computer_id=box&after=9&limit=200&wait=true");
  EXPECT_EQ(reqs[3].query, "computer_id=box&after=9&limit=200&wait=true");
  EXPECT_EQ(reqs[4].query, "computer_id=box&after=10&limit=200&wait=true");
  EXPECT_EQ(pauses.size(), 1u);  // only after the empty poll that moved nothing

  *at = 0;
  *served = {R"({"goals":[],"next_before":5})", R"({"goals":[],"next_before":5})"};
  // Both pages give next_before 5; the second does not move below the first, so selection fails
  // there.
  auto stuck = select_goal(Context::background(), client(), "", seams());
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().text(), "server returned invalid response: non-advancing goal next_before cursor");
}

}  // namespace
}  // namespace vorn::command
