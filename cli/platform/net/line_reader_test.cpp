/*
 * Tests LineReader against a reader that hands its data over a few bytes per read and can end with
 * an error instead of a clean end, so every case is checked with line ends falling across read
 * boundaries. read_lines drains a reader into the lines it yielded plus the text of the failure
 * that ended them. The cases cover CR dropping, empty lines, a final line without a newline, the
 * max_line limit (a line and its "\n" must fit), growth past the initial buffer, how the limit is
 * worded in the error, keeping data across growth, and read failures that stick.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/net/http.hpp"

namespace vorn::net {
namespace {

// Hands out its data a few bytes per read, then fails when an error is given.
class TrickleReader final : public io::Reader {
 public:
  // step_ is the most bytes one read returns; if error_ is set, every read after the data runs out
  // fails with it instead of returning 0 for end of stream.
  TrickleReader(std::string data, std::size_t step, std::optional<std::string> error = std::nullopt)
      : data_(std::move(data)), step_(step), error_(std::move(error)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (error_) return fail(*error_);
      return 0;
    }
    // Each read returns the smallest of the caller's room, the step and what is left: with step 3,
    // 7 bytes left and a 1000-byte span, it returns 3.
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

// Every line, then the text of the failure that ended them ("" for a clean end).
std::pair<std::vector<std::string>, std::string> read_lines(io::Reader& in, std::size_t max_line) {
  LineReader lines(in, max_line);
  std::vector<std::string> out;
  // The guard stops after 1000 lines, so a reader that never reports an end fails the test with
  // "no end" instead of hanging.
  for (int guard = 0; guard < 1000; ++guard) {
    auto line = lines.next();
    if (!line) return {out, line.error().text()};
    if (!*line) return {out, ""};
    out.push_back(**line);
  }
  return {out, "no end"};
}

TEST(LineReader, SplitsLinesLikeAScanner) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t max_line;
    std::vector<std::string> lines;
    std::string error;
  };
  // "one byte over": with max_line 8, "12345678\n" needs 9 bytes, so an 8-byte buffer fills with
  // no newline and the error follows the earlier "ab". In "crlf loses one cr", only one trailing
  // CR is dropped and a CR inside a line stays.
  const Case cases[] = {
      {"plain", "a\nbb\nccc\n", 64, {"a", "bb", "ccc"}, ""},
      {"crlf loses one cr", "a\r\nb\r\r\nc\rd\n", 64, {"a", "b\r", "c\rd"}, ""},
      {"empty lines kept", "\n\nx\n\n", 64, {"", "", "x", ""}, ""},
      {"last line without newline", "a\nlast", 64, {"a", "last"}, ""},
      {"last line cr only dropped", "a\nlast\r", 64, {"a", "last"}, ""},
      {"empty input", "", 64, {}, ""},
      // A line and its "\n" must fit in max_line bytes.
      {"fits exactly", "1234567\nab\n", 8, {"1234567", "ab"}, ""},
      {"one byte over", "ab\n12345678\nzz\n", 8, {"ab"}, "stream line of 8 bytes or longer"},
      {"final line fits", "1234567", 8, {"1234567"}, ""},
      {"final line one over", "12345678", 8, {}, "stream line of 8 bytes or longer"},
  };
  for (const auto& c : cases) {
    // Step 1 splits every pair of bytes, step 3 puts boundaries inside lines, and step 1000
    // delivers each short input in one read.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      TrickleReader in(c.input, step);
      auto [lines, error] = read_lines(in, c.max_line);
      EXPECT_EQ(lines, c.lines) << c.name << " step " << step;
      EXPECT_EQ(error, c.error) << c.name << " step " << step;
    }
  }
}

TEST(LineReader, GrowsPastTheInitialBufferUpToTheLimit) {
  // 1536 KiB is three times the 512 KiB first buffer: capacity doubles to 1 MiB, then is capped at
  // the limit of 1572865 bytes, which the line and its "\n" fill exactly. The second line is one
  // 'y' longer and fails, and since 1572865 is no whole number of KiB, the error names it in
  // bytes.
  std::string longest(1536 * 1024, 'x');
  std::string input = "short\n" + longest + "\n" + longest + "y\n";
  TrickleReader in(input, 4096);
  auto [lines, error] = read_lines(in, longest.size() + 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "short");
  EXPECT_EQ(lines[1], longest);
  EXPECT_EQ(error, "stream line of 1572865 bytes or longer");
}

TEST(LineReader, NamesItsLimitInTheLargestUnitThatStatesItExactly) {
  // 1 MiB + 1 KiB is 1049600 bytes, a whole number of KiB (1025) but not of MiB; 524289 is
  // neither, so it prints as bytes. Each input line is exactly limit bytes, so with its "\n" it
  // cannot fit.
  const std::pair<std::size_t, const char*> cases[] = {
      {std::size_t{16} << 20, "stream line of 16 MiB or longer"},
      {std::size_t{8} << 20, "stream line of 8 MiB or longer"},
      {512 * 1024 + 1, "stream line of 524289 bytes or longer"},
      {3 * 1024, "stream line of 3 KiB or longer"},
      {(std::size_t{1} << 20) + 1024, "stream line of 1025 KiB or longer"},
  };
  for (const auto& [limit, message] : cases) {
    io::StringReader in(std::string(limit, 'x') + "\n");
    auto [lines, error] = read_lines(in, limit);
    EXPECT_TRUE(lines.empty()) << limit;
    EXPECT_EQ(error, message) << limit;
  }
}

TEST(LineReader, KeepsItsGrownBufferForTheNextLongLine) {
  // Long lines around short ones, each longer than the last buffer held: what
  // stays in the buffer after a line is moved to its front, never lost.
  std::string input;
  std::vector<std::string> want;
  for (std::size_t size : {std::size_t{700} * 1024, std::size_t{3}, std::size_t{1900} * 1024, std::size_t{0},
                           std::size_t{1200} * 1024}) {
    std::string line(size, static_cast<char>('a' + want.size()));
    if (!line.empty()) line[size / 2] = '#';
    want.push_back(line);
    input += line + "\r\n";
  }
  // 333333 bytes aligns with nothing, so line ends land at odd offsets; input.size() lets each
  // read fill whatever room the buffer has.
  for (std::size_t step : {std::size_t{4096}, std::size_t{333333}, input.size()}) {
    TrickleReader in(input, step);
    auto [lines, error] = read_lines(in, std::size_t{2} << 20);
    ASSERT_EQ(lines.size(), want.size()) << step;
    EXPECT_TRUE(lines == want) << step;  // not printed: megabytes
    EXPECT_EQ(error, "") << step;
  }
}

TEST(LineReader, ReadFailurePassesThroughAfterTheCompleteLines) {
  // "partial" has no newline and the read after it fails, so the reader returns the two complete
  // lines, then the error rather than "partial" as a last line.
  TrickleReader in("one\ntwo\npartial", 5, "unexpected EOF");
  LineReader lines(in, 1024);
  EXPECT_EQ(lines.next().value(), "one");
  EXPECT_EQ(lines.next().value(), "two");
  auto failed = lines.next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "unexpected EOF");
  // The failure sticks.
  EXPECT_FALSE(lines.next().has_value());
}

// A 9-byte line under a limit of 8 fails as LineTooLong, while a plain read error carries only its
// text.
TEST(LineReader, OnlyTheTooLongFailureCarriesItsDetail) {
  TrickleReader long_line(std::string(9, 'x'), 4);
  LineReader too_long(long_line, 8);
  auto failed = too_long.next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<LineTooLong>());

  TrickleReader cut("partial", 4, "unexpected EOF");
  LineReader broken(cut, 8);
  failed = broken.next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().is<LineTooLong>());
}

}  // namespace
}  // namespace vorn::net
