#include "internal/command/output_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::command {
namespace {

// Keeps each write apart.
class Writes final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    pieces.emplace_back(data);
    return ok();
  }
  std::string all() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
  std::vector<std::string> pieces;
};

// Output chunks of every shape the decoder and the writer treat apart, short and
// far beyond one piece of output.
std::vector<std::string> chunk_literals() {
  std::string plain(600 * 1024, 'p');
  std::string escaped;
  while (escaped.size() < 700 * 1024) escaped += R"(line <&> \"q\" \\ \/ \u0041\u00e9\ud83d\ude00\ud800 caf)" "\xC3\xA9\xFF\xE2\x80\xA8\\n";
  return {"", "short", R"(a\tb\u001b[0m)", "caf\xC3\xA9 \xED\xA0\x80", plain, escaped, plain + R"(\n)"};
}

TEST(FrameWriter, WritesWhatTheParsedFrameWouldGiveInBothModes) {
  OutputFrame frame;
  FrameWriter writer;
  for (const std::string& literal : chunk_literals()) {
    const std::string line = R"({"type":"stdout","id":7,"stdout":")" + literal + R"(","stderr":"e","x":{"stdout":"n"}})";
    auto expected = json::parse(line).value();
    ASSERT_TRUE(parse_output_frame(line, frame));
    ASSERT_EQ(frame.lent.size(), 2u);
    EXPECT_EQ(frame.has_text("stdout"), !literal.empty());

    Writes json_out;
    writer.start(json_out);
    ASSERT_TRUE(writer.add_object(frame.value, frame.lent));
    ASSERT_TRUE(writer.finish());
    EXPECT_TRUE(json_out.all() == json::write(expected)) << literal.substr(0, 40);

    // A record built from the frame, its chunk moved over as exec does.
    json::Value record = json::Value::record({{"type", "stdout"}});
    record.set("stdout", std::move(*frame.value.find("stdout")));
    record.set("timestamp", "t");
    json::Value expected_record =
        json::Value::record({{"type", "stdout"}, {"stdout", expected.find("stdout")->as_string()}, {"timestamp", "t"}});
    Writes record_out;
    writer.start(record_out);
    ASSERT_TRUE(writer.add_object(record, frame.lent));
    ASSERT_TRUE(writer.finish());
    EXPECT_TRUE(record_out.all() == json::write(expected_record)) << literal.substr(0, 40);

    Writes text_out;
    writer.start(text_out);
    ASSERT_TRUE(writer.add("[T] "));
    ASSERT_TRUE(writer.add_text(frame, "stdout"));
    ASSERT_TRUE(writer.finish());
    EXPECT_TRUE(text_out.all() == "[T] " + expected.find("stdout")->as_string()) << literal.substr(0, 40);

    // An ordinary frame is one write; a long one goes in pieces of a few hundred
    // KiB, besides a plain chunk that goes out whole from its line.
    for (const Writes* w : {&json_out, &record_out, &text_out}) {
      if (literal.size() < 16 * 1024) {
        EXPECT_EQ(w->pieces.size(), 1u);
      }
      for (const std::string& piece : w->pieces) {
        if (piece.size() > 640 * 1024) {
          EXPECT_TRUE(piece == literal);
        }
      }
    }
  }
}

TEST(FrameWriter, StartDropsWhatWasNotFinished) {
  OutputFrame frame;
  FrameWriter writer;
  ASSERT_TRUE(parse_output_frame(R"({"stdout":"abc"})", frame));
  Writes first, second;
  writer.start(first);
  ASSERT_TRUE(writer.add("left behind"));
  writer.start(second);
  ASSERT_TRUE(writer.add_text(frame, "stdout"));
  ASSERT_TRUE(writer.finish());
  EXPECT_TRUE(first.pieces.empty());
  EXPECT_EQ(second.all(), "abc");
}

}  // namespace
}  // namespace vorn::command
