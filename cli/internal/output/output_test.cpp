/*
 * Checks output through in-memory writers. Streams pairs two StringWriters and builds a Writer in
 * either mode over them, so each test reads back exactly what reached standard output and standard
 * error. The cases cover the sorted JSON envelope, escaping of service text in human mode, failure
 * output on the error stream, write errors handed back to the caller, both escapers over controls
 * and malformed UTF-8, and the details the error values carry.
 */
#include "internal/output/output.hpp"

#include <gtest/gtest.h>

namespace vorn::output {
namespace {

struct Streams {
  io::StringWriter out, err;
  // Each call makes a new Writer over the same streams, so the output of several calls piles up
  // until clear().
  Writer writer(bool json) { return Writer(out, err, json); }
};

TEST(Writer, FieldsInJsonModeAreOneSortedEnvelope) {
  Streams s;
  // An empty map yields only the default success key, and the human lines are dropped in JSON
  // mode.
  ASSERT_TRUE(s.writer(true).fields(json::Value::map(), {"ignored"}).has_value());
  EXPECT_EQ(s.out.str(), "{\"success\":true}\n");

  s.out.clear();
  json::Value fields = json::Value::record({{"zeta", 1}, {"alpha", "<&>"}, {"success", false}});
  ASSERT_TRUE(s.writer(true).fields(fields, {}).has_value());
  // The caller's success:false replaces the default and the keys come out sorted; "<&>" stays
  // unescaped because the envelope is written without HTML escaping.
  EXPECT_EQ(s.out.str(), "{\"alpha\":\"<&>\",\"success\":false,\"zeta\":1}\n");
  EXPECT_EQ(s.err.str(), "");
}

TEST(Writer, HumanModeEscapesServiceText) {
  Streams s;
  ASSERT_TRUE(s.writer(false).fields(json::Value::map(), {"name\x1b[31m", "plain"}).has_value());
  // Only ESC (0x1B) is escaped; the rest of the colour sequence stays as plain printable text.
  EXPECT_EQ(s.out.str(), "name\\x1b[31m\nplain\n");
  s.out.clear();
  ASSERT_TRUE(s.writer(false).success(json::Value::map(), "deleted box\n").has_value());
  // The message's own newline is escaped, and only the one that success appends is a real line
  // break.
  EXPECT_EQ(s.out.str(), "\u2713 deleted box\\x0a\n");
}

TEST(Writer, FailureEnvelopeAndHumanLine) {
  struct Case {
    bool json;
    Error err;
    std::string want;
  } cases[] = {
      {true, {"a <b> & c", "invalid_arguments", 2, 0},
       "{\"success\":false,\"code\":\"invalid_arguments\",\"error\":\"a <b> & c\"}\n"},
      {true, {"not found", "not_found", 1, 404},
       "{\"success\":false,\"code\":\"not_found\",\"error\":\"not found\",\"status_code\":404}\n"},
      {false, {"bad\nline", "api_error", 1, 500}, "Error: bad\\x0aline\n"},
  };
  // Each case gets fresh streams and also checks that nothing reached standard output.
  for (const auto& c : cases) {
    Streams s;
    s.writer(c.json).failure(c.err);
    EXPECT_EQ(s.err.str(), c.want);
    EXPECT_EQ(s.out.str(), "");
  }
}

TEST(Writer, WriteFailuresReturnToTheCaller) {
  // The failing writer's error text is expected to come back unchanged from json_value.
  io::FailingWriter broken("write: broken pipe");
  io::StringWriter err;
  Writer w(broken, err, true);
  auto st = w.json_value(json::Value::record({{"a", 1}}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: broken pipe");
}

TEST(SafeText, ShowsControlCharactersAndKeepsText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\nb", "a\\x0ab"},
      {"tab\tkept", "tab\tkept"},
      {"\r\x7f", "\\x0d\\x7f"},
      {"\xc2\x9b" "csi", "\\x9bcsi"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut\xe2\x9c", "cut\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate is not text
      {std::string("nul\0", 4), "nul\\x00"},
  };
  // Streaming c.in names the input when a case fails.
  for (const auto& c : cases) EXPECT_EQ(safe_text(c.in), c.want) << c.in;
}

TEST(SafeOperatorText, KeepsLineFeedsAndEscapesTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\nb\tc", "a\nb\tc"},
      {"over\rwrite", "over\\x0dwrite"},
      {"\x1b[2J", "\\x1b[2J"},
      {"\xc2\x85next", "\\x85next"},
      {"\x0b\x0c\x7f", "\\x0b\\x0c\\x7f"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_operator_text(c.in), c.want) << c.in;
}

TEST(Errors, CarryTheirDetails) {
  // 504 is stored as the status_code, but only the code and the text are checked here.
  vorn::Error e = make_error("nope", code::kTimeout, 1, 504);
  ASSERT_NE(e.find<Error>(), nullptr);
  EXPECT_EQ(e.find<Error>()->code, "timeout");
  EXPECT_EQ(e.text(), "nope");
  vorn::Error x = exit_error(7);
  EXPECT_EQ(x.find<ExitError>()->status, 7);
  EXPECT_EQ(x.text(), "command exited with status 7");
}

}  // namespace
}  // namespace vorn::output
