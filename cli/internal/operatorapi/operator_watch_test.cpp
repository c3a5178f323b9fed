// The watch and the history read against the fake service over loopback. Every
// back-off goes through the wait seam, which records it instead of sleeping.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/sse.hpp"
#include "internal/api/api_test_fixture.hpp"
#include "internal/operatorapi/operator_sse.hpp"

namespace vorn::operatorapi {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using api::testfix::ApiTest;
using fake::SseConnection;
using End = fake::SseConnection::End;

// The events route of conv_1. last_event_ids keeps only requests to this path.
constexpr std::string_view kEvents = "/api/operator/conversations/conv_1/events";
// Fixed clock that Retry-After dates are measured from, so a date 20 s after it gives a 20 s wait.
const system_clock::time_point kNow = sys_days{year{2025} / 3 / 1} + 12h;

// Scripted assistant events with the given ids, all with text "t".
std::vector<fake::ScriptedEvent> events(std::initializer_list<std::int64_t> ids) {
  std::vector<fake::ScriptedEvent> out;
  for (auto id : ids) out.push_back({id, "assistant", fake::assistant_event_json(id, "t")});
  return out;
}

// A connection that serves at most max_events events and then ends as end says. The default leaves
// it unlimited.
SseConnection with(End end, std::size_t max_events = std::numeric_limits<std::size_t>::max()) {
  SseConnection c;
  c.end = end;
  c.max_events = max_events;
  return c;
}

// A connection answered with only an HTTP status and, when given, a Retry-After header.
SseConnection status(int code, std::string retry_after = "") {
  SseConnection c;
  c.end = End::Status;
  c.status = code;
  c.retry_after = std::move(retry_after);
  return c;
}

class OperatorWatch : public ApiTest {
 protected:
  struct Watched {
    Status status;
    std::vector<std::int64_t> delivered;
    int resets = 0;
  };

  api::Client operator_client() { return client({{"VORN_API_KEY", "key"}}); }

  // Each call replaces the conversation and its route. The tests rely on the last plan entry
  // serving every later connection; for example, one status(503) answers all seven connections.
  void serve(std::vector<fake::ScriptedEvent> script, std::vector<SseConnection> plan) {
    conversation_ = std::make_unique<fake::ScriptedConversation>(std::move(script), std::move(plan));
    fake_.route("GET", std::string(kEvents), conversation_->handler());
  }

  // The seams: every wait recorded and skipped; the test's stop after `stop_after` waits.
  OperatorStreamSeams seams() {
    OperatorStreamSeams s;
    s.wait = [this](const Context&, milliseconds delay) -> Status {
      waits.push_back(delay);
      // The wait that reaches stop_after is still recorded, then fails with an error that is not
      // the context's. The watch returns it unchanged, so stop_after = 7 leaves exactly seven
      // waits.
      if (waits.size() >= stop_after) return fail("stopped by the test");
      return ok();
    };
    s.now = [] { return kNow; };
    return s;
  }

  // Watches from the cursor; the handler ends the watch at the event `done_at`
  // (counted from 1 over every delivery) or fails with `handler_error`.
  Watched watch(std::int64_t cursor, std::size_t done_at = 0, std::optional<std::string> handler_error = {},
                Context ctx = Context::background()) {
    // The reset handler only counts resets. A done_at of 0 never ends the watch.
    Watched w;
    w.status = watch_operator_events(
        ctx, operator_client(), "conv_1", cursor,
        [&]() -> Status {
          ++w.resets;
          return ok();
        },
        [&](const OperatorEvent& e) -> Result<bool> {
          w.delivered.push_back(e.id);
          if (handler_error) return fail(*handler_error);
          return done_at != 0 && w.delivered.size() == done_at;
        },
        seams());
    return w;
  }

  // The Last-Event-Id sent on each events request, in order, or "(none)" when the header is
  // absent.
  std::vector<std::string> last_event_ids() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      if (r.path == kEvents) out.push_back(r.header("Last-Event-Id").value_or("(none)"));
    }
    return out;
  }

  std::vector<milliseconds> waits;
  std::size_t stop_after = std::numeric_limits<std::size_t>::max();
  std::unique_ptr<fake::ScriptedConversation> conversation_;
};

std::string error_text(const Status& st) { return st ? "ok" : st.error().text(); }

// 250 ms doubles at every failed opening up to 8000 ms and then stays there. Each wait follows one
// connection, so seven waits mean seven connections.
TEST_F(OperatorWatch, FailedOpeningsBackOffToEightSeconds) {
  serve({}, {status(503)});
  stop_after = 7;
  auto w = watch(0);
  EXPECT_EQ(error_text(w.status), "stopped by the test");
  EXPECT_EQ(waits, (std::vector<milliseconds>{250ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms}));
  EXPECT_EQ(conversation_->connections(), 7);
}

TEST_F(OperatorWatch, ProgressResetsTheStep) {
  serve(events({1, 2}), {status(503), status(502), with(End::Clean), status(429), with(End::Clean), with(End::Clean)});
  stop_after = 7;
  auto w = watch(0);
  EXPECT_EQ(error_text(w.status), "stopped by the test");
  EXPECT_EQ(w.delivered, (std::vector<std::int64_t>{1, 2}));
  // Two failures; a clean end after events waits the first step; the next
  // failure starts from there; clean ends without events back off further.
  EXPECT_EQ(waits, (std::vector<milliseconds>{250ms, 500ms, 250ms, 250ms, 500ms, 1000ms, 2000ms}));
  // The cursor is sent on every connection and reaches 2 only after the clean end that delivered
  // events 1 and 2.
  EXPECT_EQ(last_event_ids(), (std::vector<std::string>{"0", "0", "0", "2", "2", "2", "2"}));
}

// Whole seconds are capped at 60 s, and a huge number saturates to 60 s. "+7" is accepted. Zero,
// negative, past or unreadable values give 0, so the 250 ms back-off of the first step wins. All
// three date forms give 20 s, and a date an hour ahead is capped at 60 s.
TEST_F(OperatorWatch, RetryAfterWhenLongerThanTheBackOff) {
  const std::pair<std::string, milliseconds> cases[] = {
      {"30", 30s},
      {"120", 60s},
      {"59", 59s},
      {"+7", 7s},
      {"0", 250ms},
      {"-5", 250ms},
      {"99999999999999999999", 60s},
      {"Sat, 01 Mar 2025 12:00:20 GMT", 20s},
      {"Saturday, 01-Mar-25 12:00:20 GMT", 20s},
      {"Sat Mar  1 12:00:20 2025", 20s},
      {"Sat, 01 Mar 2025 13:00:00 GMT", 60s},
      {"Sat, 01 Mar 2025 11:00:00 GMT", 250ms},
      {"soon", 250ms},
  };
  for (const auto& [value, wait] : cases) {
    serve({}, {status(503, value)});
    waits.clear();
    // Only the first wait is taken, so the back-off compared against is always 250 ms.
    stop_after = 1;
    auto w = watch(0);
    ASSERT_EQ(waits.size(), 1u) << value;
    EXPECT_EQ(waits[0], wait) << value;
  }
}

// The cut after events 1 and 2 waits the first step and then resumes from Last-Event-Id 2. Event
// 3, the third delivery, ends the watch with success.
TEST_F(OperatorWatch, ACutResumesFromTheLastDeliveredEvent) {
  serve(events({1, 2, 3}), {with(End::Cut, 2), with(End::Clean)});
  auto w = watch(0, 3);
  EXPECT_EQ(error_text(w.status), "ok");
  EXPECT_EQ(w.delivered, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(last_event_ids(), (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(waits, (std::vector<milliseconds>{250ms}));
}

// From cursor 1, event 2 arrives and then the reset. The cursor drops to 0, and because an event
// arrived, the watch reconnects without waiting and replays 1 and 2. The third delivery ends the
// watch.
TEST_F(OperatorWatch, AResetReplaysFromZeroAtOnce) {
  serve(events({1, 2}), {with(End::Reset), with(End::Clean)});
  auto w = watch(1, 3);
  EXPECT_EQ(error_text(w.status), "ok");
  EXPECT_EQ(w.resets, 1);
  EXPECT_EQ(w.delivered, (std::vector<std::int64_t>{2, 1, 2}));
  EXPECT_EQ(last_event_ids(), (std::vector<std::string>{"1", "0"}));
  EXPECT_TRUE(waits.empty());
}

// No events ever arrive. The first reset reconnects at once and the next four wait from 250 ms to
// 2000 ms. The reset on the sixth connection ends the watch, after on_reset has run five times.
TEST_F(OperatorWatch, ResetsWithoutEventsBetweenThemBackOffThenEnd) {
  serve({}, {with(End::Reset)});
  auto w = watch(4);
  EXPECT_EQ(error_text(w.status), "server returned invalid operator event stream: repeated reset");
  EXPECT_EQ(waits, (std::vector<milliseconds>{250ms, 500ms, 1000ms, 2000ms}));
  EXPECT_EQ(w.resets, 5);
  EXPECT_EQ(last_event_ids(), (std::vector<std::string>{"4", "0", "0", "0", "0", "0"}));
}

// Each connection delivers event 1 and then resets, so every reset reconnects at once. The eighth
// delivery, after seven resets, ends the watch. stop_after = 1 would make any wait end the watch
// with a failure instead.
TEST_F(OperatorWatch, ResetsWithEventsBetweenThemKeepReconnectingAtOnce) {
  serve(events({1}), {with(End::Reset)});
  stop_after = 1;
  auto w = watch(0, 8);
  EXPECT_EQ(error_text(w.status), "ok");
  EXPECT_EQ(w.resets, 7);
  EXPECT_TRUE(waits.empty());
}

// Each of these replies is not worth a reconnect: a 404 returns its detail text, a JSON reply is
// the wrong content type, and a "retry" field is a framing fault. None of them waits before
// ending.
TEST_F(OperatorWatch, WhatEndsTheWatch) {
  const struct {
    std::string name;
    fake::Reply reply;
    std::string error;
  } cases[] = {
      {"not found", fake::Reply::json(404, R"({"detail":"conversation not found"})"), "conversation not found"},
      {"a JSON reply", fake::Reply::json(200, "{}"), "server returned an unexpected content type"},
      {"a framing fault",
       [] {
         fake::Reply r;
         r.headers = {{"Content-Type", "text/event-stream"}};
         r.chunks = {{"retry: 10\n\n"}};
         return r;
       }(),
       "server returned invalid operator event stream: invalid field"},
  };
  for (const auto& c : cases) {
    fake_.route("GET", std::string(kEvents), c.reply);
    waits.clear();
    auto w = watch(0);
    EXPECT_EQ(error_text(w.status), c.error) << c.name;
    EXPECT_TRUE(waits.empty()) << c.name;
  }
}

// The handler's error ends the watch after the first event on a single connection. An error from
// on_reset likewise ends the watch unchanged.
TEST_F(OperatorWatch, HandlerErrorsEndAfterOneConnection) {
  serve(events({1, 2}), {with(End::Clean)});
  auto w = watch(0, 0, "write failed");
  EXPECT_EQ(error_text(w.status), "write failed");
  EXPECT_EQ(w.delivered, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(conversation_->connections(), 1);

  serve(events({1}), {with(End::Reset)});
  auto reset = watch_operator_events(
      Context::background(), operator_client(), "conv_1", 0, [] { return Status(fail("reset failed")); },
      [](const OperatorEvent&) -> Result<bool> { return false; }, seams());
  EXPECT_EQ(error_text(reset), "reset failed");
}

// No seams, so the real wait runs, 60 s per attempt as Retry-After says. Cancelling must still
// return Canceled instead of sleeping it out.
TEST_F(OperatorWatch, CancellingInAWaitReturnsAtOnce) {
  // The real wait: a minute per attempt, for as long as the service says so.
  serve({}, {status(503, "60")});
  Context ctx = Context::background().with_cancel();
  auto watched = std::async(std::launch::async, [&] {
    return watch_operator_events(
        ctx, operator_client(), "conv_1", 0, [] { return ok(); },
        [](const OperatorEvent&) -> Result<bool> { return false; });
  });
  // Waits for the first request, so the cancel lands once the watch has reached its reply or its
  // wait.
  ASSERT_TRUE(fake_.wait_for("GET", kEvents, 10s));
  ctx.cancel();
  Status st = watched.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is<Canceled>()) << st.error().text();
}

// A held connection stays open after event 1, so the cancel arrives in the middle of a read. The
// watch must return Canceled and close the body, which the drop to zero open connections shows.
TEST_F(OperatorWatch, CancellingInAHeldStreamReturnsAtOnce) {
  serve(events({1}), {with(End::Hold)});
  Context ctx = Context::background().with_cancel();
  std::promise<void> first;
  auto watched = std::async(std::launch::async, [&] {
    return watch_operator_events(
        ctx, operator_client(), "conv_1", 0, [] { return ok(); },
        [&](const OperatorEvent&) -> Result<bool> {
          first.set_value();
          return false;
        });
  });
  first.get_future().wait();
  ctx.cancel();
  Status st = watched.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is<Canceled>()) << st.error().text();
  EXPECT_TRUE(fake_.wait_open_connections(0, 10s));
}

class OperatorHistory : public ApiTest {};

// A consistent page yields its stream_cursor. Any inconsistency, such as the event's id against
// next_before or the cursor, another conversation, two events, a fractional cursor, a wrongly
// typed field or an extra member, gives the same invalid-response error.
TEST_F(OperatorHistory, TheCursorOfAConsistentPage) {
  auto event = [](std::int64_t id, std::string_view conversation = "conv_1", std::string_view attempt = "0") {
    std::string e = fake::operator_event_json(id, "assistant", R"({"response_index":0,"content_index":0,"text":"t"})",
                                              "opt_turn", conversation);
    auto at = e.find("\"attempt\":0");
    // "\"attempt\":0" is 11 characters, so exactly that member is replaced with the given attempt
    // text, for example "1.0".
    return e.replace(at, 11, "\"attempt\":" + std::string(attempt));
  };
  auto page = [](std::string events, std::string has_more, std::string next, std::string cursor) {
    return R"({"events":[)" + events + R"(],"has_more_before":)" + has_more + R"(,"next_before":)" + next +
           R"(,"stream_cursor":)" + cursor + "}";
  };
  const struct {
    std::string name;
    std::string body;
    std::optional<std::int64_t> cursor;
  } cases[] = {
      {"an empty conversation", page("", "false", "0", "0"), 0},
      {"no events yet after others", page("", "false", "0", "5"), 5},
      {"the last event and more before it", page(event(5), "true", "5", "9"), 9},
      {"the only event", page(event(5), "false", "0", "5"), 5},
      {"attempt 1.0 read as written out", page(event(5, "conv_1", "1.0"), "false", "0", "5"), 5},
      {"more before, next_before 0", page(event(5), "true", "0", "9"), std::nullopt},
      {"no more before, next_before set", page(event(5), "false", "3", "9"), std::nullopt},
      {"more before with no event", page("", "true", "3", "9"), std::nullopt},
      {"two events", page(event(4) + "," + event(5), "true", "5", "9"), std::nullopt},
      {"an event of another conversation", page(event(5, "conv_2"), "false", "0", "9"), std::nullopt},
      {"an event above the stream cursor", page(event(10), "false", "0", "9"), std::nullopt},
      {"next_before other than the event", page(event(5), "true", "4", "9"), std::nullopt},
      {"an event that fails its rules", page(event(0), "false", "0", "9"), std::nullopt},
      {"a cursor with a fraction", page("", "false", "0", "1.5"), std::nullopt},
      {"has_more_before as a number", page("", "0", "0", "1"), std::nullopt},
      {"a member more", page("", "false", "0", "1").insert(1, R"("limit":1,)"), std::nullopt},
  };
  api::Client c = client({{"VORN_API_KEY", "key"}});
  for (const auto& row : cases) {
    fake_.route("GET", "/api/operator/conversations/conv_1/history", fake::Reply::json(200, row.body));
    auto cursor = operator_event_high_water(Context::background(), c, "conv_1");
    if (row.cursor) {
      EXPECT_EQ(cursor.value_or(-1), *row.cursor) << row.name << (cursor ? "" : ": " + cursor.error().text());
    } else {
      ASSERT_FALSE(cursor.has_value()) << row.name;
      EXPECT_EQ(cursor.error().text(), "server returned invalid response: operator response") << row.name;
    }
  }
  // The history is asked for a single event, the latest one.
  EXPECT_EQ(fake_.requests().back().target, "/api/operator/conversations/conv_1/history?limit=1");
}

}  // namespace
}  // namespace vorn::operatorapi
