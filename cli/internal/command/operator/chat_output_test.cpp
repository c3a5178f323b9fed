/*
 * Tests ChatOutput by building OperatorEvent values with small payload builders and feeding them,
 * with optional stream resets, into an output over two string writers, then comparing the exact
 * bytes on standard output and standard error. The table test covers human mode: deltas,
 * snapshots, reasoning, terminals, tool lines, control escaping and retried attempts. Separate
 * tests cover JSON mode, a failing writer and block keys. Every event shares conversation "conv_1"
 * and turn "opt_t", so only attempt, kind and the payload indexes tell blocks apart.
 */
#include "internal/command/operator/chat_output.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vorn::command {
namespace {

using operatorapi::OperatorEvent;

// Builds an event whose id is also its sequence number, with a fixed conversation, turn and
// timestamp; attempt defaults to 1, so two events of the same kind and indexes fall in one block
// unless a case passes another attempt.
OperatorEvent event(std::int64_t id, std::string kind, std::string payload, std::int64_t attempt = 1) {
  return OperatorEvent{id, "conv_1", "opt_t", attempt, id, std::move(kind), std::move(payload), "2025-01-01T00:00:00Z"};
}

OperatorEvent delta(std::int64_t id, std::string_view kind, std::string_view text, int content = 0) {
  return event(id, std::string(kind),
               R"({"response_index":0,"content_index":)" + std::to_string(content) + R"(,"text":")" + std::string(text) +
                   "\"}");
}

// Like delta plus a chunk_index; the cases show that a chunk index already shown for a block is
// skipped in human mode.
OperatorEvent snapshot(std::int64_t id, std::string_view kind, int chunk, std::string_view text, int content = 0) {
  return event(id, std::string(kind),
               R"({"response_index":0,"content_index":)" + std::to_string(content) + R"(,"chunk_index":)" +
                   std::to_string(chunk) + R"(,"text":")" + std::string(text) + "\"}");
}

// retrying is written as a JSON boolean, not a string; state and error are pasted unescaped like
// delta's text.
OperatorEvent terminal(std::int64_t id, std::string_view state, std::string_view error, bool retrying = false) {
  return event(id, "terminal",
               R"({"state":")" + std::string(state) + R"(","error":")" + std::string(error) + R"(","retrying":)" +
                   (retrying ? "true" : "false") + "}");
}

OperatorEvent tool_start(std::int64_t id, std::string_view name) {
  return event(id, "tool_start", R"({"call_id":"c","name":")" + std::string(name) + R"(","status":"started"})");
}

// The fixed display object is there only to make the payload complete; the expected lines use the
// name and status alone.
OperatorEvent tool_end(std::int64_t id, std::string_view name, std::string_view status) {
  return event(id, "tool_end",
               R"({"call_id":"c","name":")" + std::string(name) + R"(","status":")" + std::string(status) +
                   R"(","display":{"title":"T","description":"","details":[]}})");
}

// A step of a rendering: one event, or a reset of the stream.
struct Step {
  std::optional<OperatorEvent> event;
  bool reset = false;
};
Step on(OperatorEvent e) { return Step{std::move(e), false}; }
// A reset step carries no event; the loop below dereferences the event only when reset is false.
const Step kReset{std::nullopt, true};

TEST(ChatOutput, HumanRenderingOfEventSequences) {
  // Each case gives the exact bytes per stream. For example, reasoning "hm", then "m", then
  // assistant "yes" gives "Thinking: hmm\n" on standard error, the reasoning line being closed
  // when the answer starts, and "yes" on standard output with no line feed, since no terminal
  // arrived. In the control case, CR becomes \x0d, ESC \x1b and U+0085 \x85, while tab and line
  // feed pass through.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string out, err;
  } cases[] = {
      {"two deltas of one block run together; the end of the turn adds the line feed",
       {on(delta(1, "assistant", "Hel")), on(delta(2, "assistant", "lo")), on(terminal(3, "succeeded", ""))},
       "Hello\n",
       ""},
      {"a delta ending with a line feed gets no second one",
       {on(delta(1, "assistant", "done\\n")), on(terminal(2, "succeeded", ""))},
       "done\n",
       ""},
      {"reasoning then the answer: one prefix, the line ended on standard error",
       {on(delta(1, "reasoning", "hm")), on(delta(2, "reasoning", "m")), on(delta(3, "assistant", "yes"))},
       "yes",
       "Thinking: hmm\n"},
      {"a snapshot of a block that had deltas is not shown",
       {on(delta(1, "assistant", "a")), on(snapshot(2, "assistant_snapshot", 0, "a"))},
       "a",
       ""},
      {"snapshots without deltas chunk by chunk; an old chunk index is not shown again",
       {on(snapshot(1, "assistant_snapshot", 0, "one ")), on(snapshot(2, "assistant_snapshot", 1, "two")),
        on(snapshot(3, "assistant_snapshot", 1, "two")), on(snapshot(4, "assistant_snapshot", 0, "one "))},
       "one two",
       ""},
      {"a reasoning snapshot writes to standard error",
       {on(snapshot(1, "reasoning_snapshot", 0, "r"))},
       "",
       "Thinking: r"},
      {"after a reset the notice, and blocks already shown are shown again",
       {on(delta(1, "assistant", "a")), kReset, on(snapshot(5, "assistant_snapshot", 0, "a"))},
       "a\na",
       "Stream reset; replaying durable output\n"},
      {"a failed turn's error is one line on standard error",
       {on(delta(1, "assistant", "x")), on(terminal(2, "failed", "model unavailable"))},
       "x\n",
       "model unavailable\n"},
      {"a retrying or an error-free terminal writes nothing",
       {on(terminal(1, "interrupted", "lost", true)), on(terminal(2, "failed", ""))},
       "",
       ""},
      {"tool lines",
       {on(tool_start(1, "bash")), on(tool_end(2, "bash", "succeeded")), on(tool_end(3, "grep", "failed"))},
       "",
       "\u2192 bash\n\u2713 bash succeeded\n\u2717 grep failed\n"},
      {"a tool between two pieces of the answer ends its line first",
       {on(delta(1, "assistant", "a")), on(tool_start(2, "ls")), on(delta(3, "assistant", "b", 1))},
       "a\nb",
       "\u2192 ls\n"},
      {"controls escaped, tab and line feed kept, a C1 control escaped",
       {on(delta(1, "assistant", "a\\rb\\u001b[2J\\tc\\nd\\u0085e"))},
       "a\\x0db\\x1b[2J\tc\nd\\x85e",
       ""},
      {"a retried attempt's block is its own",
       {on(delta(1, "assistant", "a")), on(event(2, "assistant_snapshot",
                                                 R"({"response_index":0,"content_index":0,"chunk_index":0,"text":"b"})",
                                                 2))},
       "ab",
       ""},
  };
  for (const auto& c : cases) {
    // A fresh output and fresh writers per case, so no block or open line carries over from one
    // case to the next.
    io::StringWriter out, err;
    // The third argument false selects human mode; the JSON test passes true.
    ChatOutput output(output::Writer(out, err, false));
    for (const auto& step : c.steps) {
      // Every step must succeed, so a failure is reported with the case's name before its output
      // is compared.
      Status st = step.reset ? output.reset_for_replay() : output.event(*step.event);
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    }
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
}

// Reasoning text goes to standard output here, and err stays empty. reset_for_replay and
// finish_line add no bytes: only the two events appear, each as one compact JSON line with its
// payload embedded as an object.
TEST(ChatOutput, JSONModeWritesOneLinePerEventAndNothingElse) {
  io::StringWriter out, err;
  ChatOutput output(output::Writer(out, err, true));
  ASSERT_TRUE(output.event(delta(1, "reasoning", "<r>")).has_value());
  ASSERT_TRUE(output.reset_for_replay().has_value());
  ASSERT_TRUE(output.event(tool_start(2, "bash")).has_value());
  ASSERT_TRUE(output.finish_line().has_value());
  EXPECT_EQ(out.str(),
            R"({"id":1,"conversation_id":"conv_1","turn_id":"opt_t","attempt":1,"sequence":1,"kind":"reasoning",)"
            R"("payload":{"response_index":0,"content_index":0,"text":"<r>"},"created_at":"2025-01-01T00:00:00Z"})"
            "\n"
            R"({"id":2,"conversation_id":"conv_1","turn_id":"opt_t","attempt":1,"sequence":2,"kind":"tool_start",)"
            R"("payload":{"call_id":"c","name":"bash","status":"started"},"created_at":"2025-01-01T00:00:00Z"})"
            "\n");
  EXPECT_EQ(err.str(), "");
}

// The write error of the first delta comes back with its text unchanged. Because that piece opened
// no line, finish_line has nothing to end. A later reasoning delta still reaches standard error,
// prefixed "Thinking: " and with no line feed yet.
TEST(ChatOutput, AFailedWriteIsReturnedAndTheChannelStillCloses) {
  io::FailingWriter broken("write: broken pipe");
  io::StringWriter err;
  ChatOutput output(output::Writer(broken, err, false));
  auto st = output.event(delta(1, "assistant", "a"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: broken pipe");
  ASSERT_TRUE(output.finish_line().has_value());  // nothing open: the failed piece opened no line
  ASSERT_TRUE(output.event(delta(2, "reasoning", "r")).has_value());
  EXPECT_EQ(err.str(), "Thinking: r");
}

// Key form turn:attempt:kind:first index:second index, from text's 2 and 3. A reasoning_snapshot
// yields kind "reasoning", so its key matches that of reasoning deltas; attempt 0 is kept as
// written.
TEST(ChatOutput, BlockKeysNameTurnAttemptKindAndIndexes) {
  operatorapi::OperatorText text{2, 3, std::nullopt, "x"};
  EXPECT_EQ(operator_text_block_key(event(1, "reasoning_snapshot", "{}", 4), text), "opt_t:4:reasoning:2:3");
  EXPECT_EQ(operator_text_block_key(event(1, "assistant", "{}", 0), text), "opt_t:0:assistant:2:3");
}

}  // namespace
}  // namespace vorn::command
