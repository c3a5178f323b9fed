/*
 * Checks that escaping removes every separator from segments and query components, and that "."
 * and ".." are refused with the right error for user input and for reply values.
 */
#include "internal/api/path_escape.hpp"

#include <gtest/gtest.h>

#include "internal/output/output.hpp"

namespace vorn::api {
namespace {

TEST(PathEscape, SegmentsAndQueriesCannotCarryStructure) {
  struct Case {
    // Each case gives the input, then its segment escape, then its query escape; "%2e" becomes
    // "%252e", so an encoded dot never reaches the server as a dot.
    std::string in, segment, query;
  } cases[] = {
      {"box-1_a.b~", "box-1_a.b~", "box-1_a.b~"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c", "a%3Fb%23c"},
      {"a b", "a%20b", "a+b"},
      {"x;y,z", "x%3By%2Cz", "x%3By%2Cz"},
      {"u:p@h&k=v+$", "u:p@h&k=v+$", "u%3Ap%40h%26k%3Dv%2B%24"},
      {"%2e", "%252e", "%252e"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_path_segment(c.in), c.segment) << c.in;
    EXPECT_EQ(escape_query(c.in), c.query) << c.in;
  }
}

TEST(PathEscape, DotSegmentsAreRefusedBeforeAnyRequest) {
  for (std::string v : {".", ".."}) {
    auto user = path_segment(v, "computer");
    ASSERT_FALSE(user.has_value());
    const auto* e = user.error().find<output::Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "invalid_arguments");
    EXPECT_EQ(e->exit_code, 2);
    EXPECT_EQ(e->message, "invalid computer \"" + v + "\": \".\" and \"..\" are not names");

    auto sent = response_path_segment(v, "response.terminal.id");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text(), "server returned invalid response: response.terminal.id");
  }
  // Only the exact dot names fail: "..." passes unchanged, and "./x" is accepted because its "/"
  // is encoded.
  EXPECT_EQ(path_segment("...", "computer").value(), "...");
  EXPECT_EQ(path_segment("./x", "computer").value(), ".%2Fx");
}

}  // namespace
}  // namespace vorn::api
