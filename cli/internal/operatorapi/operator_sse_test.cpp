/*
 * Tests the operator frame parser and the stream reader that sits on top of it. Frame tests reduce
 * each parse to one word through frame_outcome and compare it with a table. Stream tests feed
 * bodies through TrickleReader, which hands out a few bytes per read, or through EndlessReader,
 * which never ends. read_body collects the delivered ids and checks that the cursor already equals
 * each id when the handler runs. Outcome::reason strips the shared error prefix so that cases
 * compare only the reason.
 */
#include "internal/operatorapi/operator_sse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_service/sse.hpp"

namespace vorn::operatorapi {
namespace {

// Every stream failure's text starts with this prefix. Stripping it leaves only the reason, and
// any failure without it is shown as "other: <text>" so that it cannot pass for a stream reason.
constexpr std::string_view kStreamError = "server returned invalid operator event stream: ";

// An assistant event whose text is derived from its id, so assistant(7) carries the text "t7".
std::string assistant(std::int64_t id) { return fake::assistant_event_json(id, "t" + std::to_string(id)); }

// Frame outcome as one word: "event <id>", the control's name, "nothing", or the reason.
std::string frame_outcome(const std::vector<std::string>& lines) {
  auto frame = parse_operator_frame(lines);
  if (!frame) {
    std::string text = frame.error().text();
    return text.starts_with(kStreamError) ? text.substr(kStreamError.size()) : "other: " + text;
  }
  if (frame->event) return "event " + std::to_string(frame->event->id);
  // A frame that yields neither an event nor a control reads as "nothing", for example comments
  // alone or no lines at all.
  return frame->control.empty() ? "nothing" : frame->control;
}

// Only one blank after a field's colon is dropped. So "id:  7" leaves " 7", which, like "07" and
// "+7", does not match the event's own id and gives "frame metadata mismatch". The same reason
// covers an event whose kind differs from the event field and an event that breaks its own rules.
// A bare "data" line adds an empty line to the data, which the JSON still accepts.
TEST(OperatorFrame, FieldsAndWhatTheyMake) {
  const std::string event7 = assistant(7);
  const std::string reasoning7 =
      fake::operator_event_json(7, "reasoning", R"({"response_index":0,"content_index":0,"text":"r"})");
  // An empty text breaks the event's own rules, so this data is rejected even though its id and
  // kind match the fields.
  const std::string bad_text =
      fake::operator_event_json(7, "assistant", R"({"response_index":0,"content_index":0,"text":""})");
  // The reset control takes a cursor that is numerically zero, so -0 and 0.0e5 pass. 1e-400, the
  // string "0", a missing cursor, an extra member or a repeated "type" all give "invalid control
  // frame".
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string outcome;
  } cases[] = {
      {"an event", {"event: assistant", "id: 7", "data: " + event7}, "event 7"},
      {"no blank after the colons", {"event:assistant", "id:7", "data:" + event7}, "event 7"},
      {"fields in any order, comments between",
       {":hello", "data: " + event7, ": x", "id: 7", "event: assistant"},
       "event 7"},
      {"data over two lines joined with a line feed",
       {"event: assistant", "id: 7", "data: {", "data: " + event7.substr(1)},
       "event 7"},
      {"id with a leading zero", {"event: assistant", "id: 07", "data: " + event7}, "frame metadata mismatch"},
      {"id with a sign", {"event: assistant", "id: +7", "data: " + event7}, "frame metadata mismatch"},
      {"id after two blanks keeps one", {"event: assistant", "id:  7", "data: " + event7}, "frame metadata mismatch"},
      {"kind other than the event field",
       {"event: assistant", "id: 7", "data: " + reasoning7},
       "frame metadata mismatch"},
      {"an event that fails its own rules",
       {"event: assistant", "id: 7", "data: " + bad_text},
       "frame metadata mismatch"},
      {"data without an event field", {"data: " + event7}, "incomplete frame"},
      {"data and id without an event field", {"id: 7", "data: " + event7}, "incomplete frame"},
      {"an event field alone", {"event: assistant"}, "incomplete frame"},
      {"an id field alone", {"id: 7"}, "incomplete frame"},
      {"comments alone", {":keep-alive", ":"}, "nothing"},
      {"no lines", {}, "nothing"},
      {"a retry field", {"retry: 1000", "event: assistant", "id: 7", "data: " + event7}, "invalid field"},
      {"a name of another case", {"Data: {}"}, "invalid field"},
      {"a bare data line adds an empty line",
       {"event: up_to_date", R"(data: {"type":)", "data", R"(data: "up_to_date"})"},
       "up_to_date"},
      {"a bare name of no field", {"retry"}, "invalid field"},
      {"two event fields",
       {"event: assistant", "event: assistant", "id: 7", "data: " + event7},
       "duplicate event field"},
      {"two id fields", {"event: assistant", "id: 7", "id: 7", "data: " + event7}, "duplicate id field"},
      {"up to date", {"event: up_to_date", R"(data: {"type":"up_to_date"})"}, "up_to_date"},
      {"reset", {"event: reset", R"(data: {"type":"reset","cursor":0})"}, "reset"},
      {"reset at -0", {"event: reset", R"(data: {"cursor":-0,"type":"reset"})"}, "reset"},
      {"reset at 0.0", {"event: reset", R"(data: {"type":"reset","cursor":0.0e5})"}, "reset"},
      {"reset at 5", {"event: reset", R"(data: {"type":"reset","cursor":5})"}, "invalid control frame"},
      {"reset at a tiny number",
       {"event: reset", R"(data: {"type":"reset","cursor":1e-400})"},
       "invalid control frame"},
      {"reset at \"0\"", {"event: reset", R"(data: {"type":"reset","cursor":"0"})"}, "invalid control frame"},
      {"reset without a cursor", {"event: reset", R"(data: {"type":"reset"})"}, "invalid control frame"},
      {"up to date with a member more",
       {"event: up_to_date", R"(data: {"type":"up_to_date","cursor":0})"},
       "invalid control frame"},
      {"a control of another type", {"event: reset", R"(data: {"type":"up_to_date"})"}, "invalid control frame"},
      {"a control name repeated",
       {"event: up_to_date", R"(data: {"type":"up_to_date","type":"up_to_date"})"},
       "invalid control frame"},
      {"an unknown control", {"event: ping", "data: {}"}, "invalid control frame"},
      {"a control that is no JSON", {"event: up_to_date", "data: up to date"}, "invalid control frame"},
  };
  // Each row's name is printed on a mismatch, so a failure points at its case.
  for (const auto& c : cases) EXPECT_EQ(frame_outcome(c.lines), c.outcome) << c.name;
}

// Hands out its data a few bytes per read; optionally fails at the end.
class TrickleReader final : public io::Reader {
 public:
  // With the default step of 7, fields and line ends arrive cut at arbitrary points. When error is
  // set, it is returned instead of the 0 that marks the end once all data has been handed out.
  explicit TrickleReader(std::string data, std::size_t step = 7, std::optional<std::string> error = std::nullopt)
      : data_(std::move(data)), step_(step), error_(std::move(error)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // At the end, every later read returns the same error, or 0 when no error is set.
    if (pos_ == data_.size()) {
      if (error_) return fail(*error_);
      return std::size_t{0};
    }
    // The smallest of buffer, step and remainder. With 20 bytes left, a 4096-byte buffer and step
    // 7, it hands out 7 bytes.
    std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
  std::optional<std::string> error_;
};

// The same text over and over, without end.
class EndlessReader final : public io::Reader {
 public:
  // unit must not be empty, because pos_ wraps modulo its size.
  explicit EndlessReader(std::string unit) : unit_(std::move(unit)) {}
  // Fills the whole buffer on every read and never returns 0, so only the reader's own frame limit
  // can end the read.
  Result<std::size_t> read(std::span<char> buf) override {
    for (char& c : buf) {
      c = unit_[pos_];
      pos_ = (pos_ + 1) % unit_.size();
    }
    return buf.size();
  }

 private:
  std::string unit_;
  std::size_t pos_ = 0;
};

struct Outcome {
  OperatorStreamRead read;
  std::vector<std::int64_t> delivered;
  std::int64_t cursor = 0;

  // The stream's own failure without the common prefix, or "".
  std::string reason() const {
    if (!read.error) return "";
    std::string text = read.error->text();
    return text.starts_with(kStreamError) ? text.substr(kStreamError.size()) : "other: " + text;
  }
};

// The cursor starts at the given value and is raised by the reader itself. Without decide, the
// handler returns false and never ends the read.
Outcome read_body(io::Reader& body, std::int64_t cursor = 0,
                  std::function<Result<bool>(const OperatorEvent&)> decide = nullptr) {
  Outcome out;
  out.cursor = cursor;
  out.read = read_operator_event_stream(body, out.cursor, [&](const OperatorEvent& e) -> Result<bool> {
    out.delivered.push_back(e.id);
    EXPECT_EQ(out.cursor, e.id) << "the cursor is raised before the handler runs";
    return decide ? decide(e) : Result<bool>(false);
  });
  return out;
}

// Wraps the text in a TrickleReader with its default step of 7.
Outcome read_text(std::string text, std::int64_t cursor = 0,
                  std::function<Result<bool>(const OperatorEvent&)> decide = nullptr) {
  TrickleReader body(std::move(text));
  return read_body(body, cursor, std::move(decide));
}

// An assistant SSE frame whose data carries the same id. format can switch on CRLF line ends, a
// comment or data split over lines.
std::string frame(std::int64_t id, const fake::SseFormat& format = {}) {
  return fake::sse_event(id, "assistant", assistant(id), format);
}

// Starting from cursor 4, frames 3 and 4 are replays and are dropped, while 5 and 6 are delivered.
// The up_to_date frame and the keep-alive comment deliver nothing. In the second read only replays
// arrive, so progressed stays false.
TEST(OperatorStreamRead, DeliversNewEventsInOrderAndDropsReplays) {
  auto out = read_text(frame(3) + fake::sse_up_to_date() + frame(4) + ":keep-alive\n\n" + frame(5) + frame(6), 4);
  EXPECT_EQ(out.delivered, (std::vector<std::int64_t>{5, 6}));
  EXPECT_EQ(out.cursor, 6);
  EXPECT_TRUE(out.read.progressed);
  EXPECT_FALSE(out.read.reset || out.read.done || out.read.error || out.read.handler_error);

  auto replay_only = read_text(frame(1) + fake::sse_up_to_date(), 1);
  EXPECT_TRUE(replay_only.delivered.empty());
  EXPECT_FALSE(replay_only.read.progressed);
  EXPECT_FALSE(replay_only.read.error);
}

// CRLF and CR CR LF each end exactly one line. With three CRs before the LF, one CR stays in the
// event field's value, which then no longer names the kind, so nothing is delivered.
TEST(OperatorStreamRead, LineEndings) {
  const struct {
    std::string name;
    std::string body;
    std::string reason;
  } cases[] = {
      {"CRLF", frame(1, {.crlf = true, .comment = "c"}), ""},
      {"CR CR LF",
       [] {
         std::string f = frame(1);
         std::string out;
         // Every line feed of the frame becomes "\r\r\n".
         for (char c : f) out += c == '\n' ? std::string("\r\r\n") : std::string(1, c);
         return out;
       }(),
       ""},
      {"CR CR CR LF keeps one", "event: assistant\r\r\r\nid: 1\ndata: " + assistant(1) + "\n\n",
       "frame metadata mismatch"},
      {"data split over lines", frame(1, {.split_data = true}), ""},
  };
  for (const auto& c : cases) {
    auto out = read_text(c.body);
    EXPECT_EQ(out.reason(), c.reason) << c.name;
    // One delivery when no failure is expected, none otherwise.
    EXPECT_EQ(out.delivered.size(), c.reason.empty() ? 1u : 0u) << c.name;
  }
}

// A frame cut short by the end of the body, including a last line without a line feed, is
// "truncated frame", but frame 1 before it has already been delivered. A reset stops the read
// before frame 2 and counts as progress. Invalid UTF-8 fails even inside a comment.
TEST(OperatorStreamRead, HowItEnds) {
  const struct {
    std::string name;
    std::string body;
    std::size_t delivered;
    std::string reason;
    bool reset;
  } cases[] = {
      {"clean end after a blank line", frame(1), 1, "", false},
      {"empty body", "", 0, "", false},
      {"end in the middle of a frame", frame(1) + "event: assistant\nid: 2\n", 1, "truncated frame", false},
      {"a last line without a line feed", frame(1) + "event: assistant", 1, "truncated frame", false},
      {"a reset stops the read", frame(1) + fake::sse_reset() + frame(2), 1, "", true},
      {"invalid UTF-8, even in a comment", frame(1) + ":\xff\n\n" + frame(2), 1, "invalid UTF-8", false},
      {"a bad frame stops the read", frame(1) + "retry: 5\n\n" + frame(2), 1, "invalid field", false},
  };
  for (const auto& c : cases) {
    auto out = read_text(c.body);
    EXPECT_EQ(out.delivered.size(), c.delivered) << c.name;
    EXPECT_EQ(out.reason(), c.reason) << c.name;
    EXPECT_EQ(out.read.reset, c.reset) << c.name;
    if (c.reset) {
      EXPECT_TRUE(out.read.progressed) << c.name;
    }
  }
}

TEST(OperatorStreamRead, FramesAreBoundedIncludingTheirComments) {
  const std::string event = "event: assistant";
  const std::string id = "id: 1";
  const std::string data = "data: " + assistant(1);
  // Each of the three field lines counts one extra byte for its line feed.
  const std::size_t rest = event.size() + 1 + id.size() + 1 + data.size() + 1;
  // The comment line takes 1 + padding + 1 bytes, which equals kMaxOperatorFrame - rest. With rest
  // added, the frame's lines fill exactly 524288 bytes, and the closing blank line is not counted.
  const std::string padding(kMaxOperatorFrame - rest - 2, 'p');  // ":" + padding + its line feed
  const std::string exact = ":" + padding + "\n" + event + "\n" + id + "\n" + data + "\n\n";

  auto fits = read_text(exact);
  EXPECT_EQ(fits.reason(), "");
  EXPECT_EQ(fits.delivered.size(), 1u);

  // One more "p" makes 524289 bytes, one over the limit.
  auto over = read_text(":p" + padding + "\n" + event + "\n" + id + "\n" + data + "\n\n");
  EXPECT_EQ(over.reason(), "frame exceeds limit");
  EXPECT_TRUE(over.delivered.empty());

  // Too long for the line buffer at all: the same reason, not the buffer's text.
  auto line = read_text(std::string(524290, 'x') + "\n\n");
  EXPECT_EQ(line.reason(), "frame exceeds limit");
}

// Repeated data lines never close a frame, "x" never ends a line, and comments without a blank
// line keep growing one frame. Each of these must stop at the limit instead of reading forever.
TEST(OperatorStreamRead, EndlessInputEndsAtTheFrameLimit) {
  for (std::string unit : {std::string("data: x\n"), std::string("x"), std::string(":\n")}) {
    EndlessReader body(unit);
    auto out = read_body(body);
    EXPECT_EQ(out.reason(), "frame exceeds limit") << unit;
  }
}

// The handler returns true at event 2, so event 3 is never handed on. A handler failure lands in
// handler_error, not error, with its text unchanged. The cursor is still 1, because it is raised
// before the handler runs.
TEST(OperatorStreamRead, HandlerDecidesAndItsErrorStaysApart) {
  auto done =
      read_text(frame(1) + frame(2) + frame(3), 0, [](const OperatorEvent& e) -> Result<bool> { return e.id == 2; });
  EXPECT_EQ(done.delivered, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(done.read.done);
  EXPECT_TRUE(done.read.progressed);
  EXPECT_FALSE(done.read.error);

  auto failed =
      read_text(frame(1) + frame(2), 0, [](const OperatorEvent&) -> Result<bool> { return fail("write failed"); });
  EXPECT_EQ(failed.delivered, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(failed.cursor, 1);
  EXPECT_FALSE(failed.read.error);
  ASSERT_TRUE(failed.read.handler_error);
  EXPECT_EQ(failed.read.handler_error->text(), "write failed");
  EXPECT_TRUE(failed.read.progressed);
}

// A step of 5 with a read error after a partial frame: frame 1 is delivered, and the reader's own
// error passes through without the stream prefix, so it shows as "other:".
TEST(OperatorStreamRead, AReadFailurePassesThroughAfterTheCompleteFrames) {
  TrickleReader body(frame(1) + "event: assistant\n", 5, "unexpected EOF");
  auto out = read_body(body);
  EXPECT_EQ(out.delivered, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(out.reason(), "other: unexpected EOF");
}

}  // namespace
}  // namespace vorn::operatorapi
