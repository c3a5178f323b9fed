/*
 * Checks the json module against exact expectations with gtest: parse errors with their full
 * texts, the depth limit, string decoding, the lending parse and its piecewise decoder, number
 * writing, escaping, indentation, prefix parsing, round trips, value semantics, raw values,
 * compact() and the UTF-8 helpers. A few helpers (nested, parse_error, lent_restored, members_of)
 * turn inputs or results into single strings or values, so each case is one comparison. Several
 * tests feed the same input through two paths, such as parse and parse_lending, or write and parse
 * back, and require equal results rather than fixed outputs.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vorn::json {
namespace {

// Builds `depth` copies of `open`, then "1", then `depth` copies of `close`, so the brackets
// always balance: nested(2) is "[[1]]" and nested(2, "{\"a\":", "}") is {"a":{"a":1}}. A depth of
// 1001 is one past the default ParseOptions::max_depth of 1000.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// The error text of a parse that must fail.
std::string parse_error(std::string_view text, const ParseOptions& options = {}) {
  // A parse that unexpectedly succeeds yields "parsed as " plus its written form, so the
  // comparison fails and the message shows what was read instead of an error.
  auto v = parse(text, options);
  if (v) return "parsed as " + write(*v);
  return v.error().text();
}

// Each input must fail with exactly this text. Some cases show the parser's order of reading: "01"
// reads 0 as a whole value and then fails on the trailing 1 as text after the top-level value; a
// number beyond the double range, such as 1.7976931348623159e308, is refused rather than made
// infinite; and 200000 open brackets stop at the depth limit instead of recursing through all of
// them.
TEST(JsonParse, HostileInputsFailCleanly) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {std::string("\0", 1), "invalid character '\\x00' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},  // BOM
      {nested(1001), "exceeded max depth"},
      {nested(1001, "{\"a\":", "}"), "exceeded max depth"},
      {std::string(200000, '['), "exceeded max depth"},
      {"1e400", "number 1e400 is out of range"},
      {"-1e400", "number -1e400 is out of range"},
      {"1e400000000000000000000000000", "number 1e400000000000000000000000000 is out of range"},
      {"[0.0000001e320]", "number 0.0000001e320 is out of range"},
      {"1.7976931348623159e308", "number 1.7976931348623159e308 is out of range"},
      {"01", "invalid character '1' after top-level value"},
      {"-01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"-Infinity", "invalid character 'I' in numeric literal"},
      {"0x10", "invalid character 'x' after top-level value"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"\"\\", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{\"a\"", "unexpected end of JSON input"},
  };
  // substr(0, 40) keeps the failure message short for the 200000-byte input.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(c.input), c.error) << "input: " << c.input.substr(0, 40);
  }
}

// The limit counts containers only: at the default 1000, nested(1000) parses while nested(1001)
// above fails. With max_depth 2, "[{...}]" is exactly two deep, and any container inside it makes
// three.
TEST(JsonParse, DepthLimitCountsArraysAndObjects) {
  EXPECT_TRUE(parse(nested(1000)).has_value());
  EXPECT_TRUE(parse(nested(1000, "{\"k\":", "}")).has_value());

  ParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse("[{\"a\":1}]", shallow).has_value());
  EXPECT_EQ(parse_error("[{\"a\":[]}]", shallow), "exceeded max depth");
  EXPECT_EQ(parse_error("{\"a\":{\"b\":{}}}", shallow), "exceeded max depth");
  // At max_depth 0 a scalar still parses, because only an array or object adds a level; an empty
  // array is already one level too deep.
  shallow.max_depth = 0;
  EXPECT_TRUE(parse("\"scalars need no depth\"", shallow).has_value());
  EXPECT_EQ(parse_error("[]", shallow), "exceeded max depth");
}

TEST(JsonParse, StringsDecodeLikeTheService) {
  struct Case {
    std::string input;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
      // Each byte of an invalid sequence becomes its own replacement character.
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // truncated
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},        // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\"\xF0\x9F\x98\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.input);
    // ASSERT ends the test before as_string is called on a failed result; the error text is shown
    // instead.
    ASSERT_TRUE(v.has_value()) << c.input << ": " << v.error().text();
    EXPECT_EQ(v->as_string(), c.decoded) << c.input;
  }
}

// Long plain runs are scanned several bytes at a time; whatever needs a look
// must be seen at any offset inside such a run, and so must the string's end.
TEST(JsonParse, SpecialBytesAreSeenAtEveryOffsetOfALongRun) {
  // A byte sequence to insert into a plain run of a and b, with its expected decoding, or marked
  // as one the parser must refuse (raw control bytes, a newline, NUL).
  struct Special {
    std::string raw;      // as it appears inside the literal
    std::string decoded;  // empty with `fails`
    bool fails = false;
  };
  const Special specials[] = {
      {"\\n", "\n"},        {"\\\"", "\""},          {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"}, {"\x85", "\xEF\xBF\xBD"}, {"\x7F", "\x7F"},          {"\x1F", "", true},
      {"\n", "", true},        {std::string(1, '\0'), "", true},
  };
  // Every offset from 0 to 139 puts the special bytes at each position of a 139-byte plain run;
  // before plus after is always 139 bytes, so only the position changes.
  for (const auto& sp : specials) {
    // Past 64 bytes: the widest step the scan takes, then its narrower ones.
    for (std::size_t at = 0; at < 140; ++at) {
      const std::string before(at, 'a'), after(139 - at, 'b');
      auto v = parse("\"" + before + sp.raw + after + "\"");
      if (sp.fails) {
        EXPECT_FALSE(v.has_value()) << "offset " << at;
        continue;
      }
      ASSERT_TRUE(v.has_value()) << "offset " << at << ": " << v.error().text();
      EXPECT_EQ(v->as_string(), before + sp.decoded + after) << "offset " << at;
    }
  }
  // A string of every length from 0 to 139 followed by another element checks that the closing
  // quote is found wherever it falls and that the scan stops there; the same run without a closing
  // quote must fail at every length.
  for (std::size_t n = 0; n < 140; ++n) {
    auto v = parse("[\"" + std::string(n, 'x') + "\",\"y\"]");
    ASSERT_TRUE(v.has_value()) << n;
    EXPECT_EQ(v->items()[0].as_string(), std::string(n, 'x'));
    EXPECT_FALSE(parse("\"" + std::string(n, 'x')).has_value()) << "unterminated, " << n;
  }
}

// The value parse_lending gives, with each lent string put back as the decoder
// gives it in pieces of at most about `piece` bytes.
Value lent_restored(std::string_view text, std::size_t piece, std::vector<LentString>& lent, std::string& error) {
  static constexpr std::string_view kNames[] = {"stdout", "stderr"};
  auto v = parse_lending(text, kNames, lent);
  if (!v) {
    error = v.error().text();
    return Value();
  }
  for (const LentString& l : lent) {
    // Each lent member must be present in the value and must stand as an empty string until it is
    // put back.
    EXPECT_TRUE(v->find(l.name) != nullptr && v->find(l.name)->is_string() && v->find(l.name)->as_string().empty());
    std::string decoded;
    LentDecoder pieces(l.literal);
    // The body is empty because next() appends to `decoded` itself; the loop ends once next()
    // reports nothing left.
    while (pieces.next(decoded, piece)) {
    }
    v->set(l.name, decoded);
  }
  return std::move(*v);
}

// Each text must give, once its lent strings are decoded and put back, exactly what parse gives,
// and must lend exactly the listed names in member order. Of repeated names only the kept value
// counts, so {"stdout":"first","stdout":5} lends nothing. Strings inside nested objects or arrays,
// and a top-level string, are never lent.
TEST(JsonParseLending, GivesWhatParseGivesWithTheNamedStringsLent) {
  struct Case {
    std::string text;
    std::vector<std::string> lent;  // names, in member order
  };
  // The 150-byte run makes the literals long, so small piece sizes need many next() calls, and it
  // puts the escapes and bad bytes after a long plain stretch.
  const std::string run(150, 'r');
  const Case cases[] = {
      {R"({"type":"stdout","stdout":"hello"})", {"stdout"}},
      {R"({"stderr":"","stdout":"x"})", {"stderr", "stdout"}},
      {R"({"stdout":")" + run + R"(\n\t\"\\\/\u0041\u00e9\ud83d\ude00\ud800x)" + run + R"("})", {"stdout"}},
      {"{\"stdout\":\"caf\xC3\xA9 \xFF\xE2\x82 \xED\xA0\x80" + run + "\"}", {"stdout"}},
      // Of repeated names the last counts, lent or not.
      {R"({"stdout":"first","stdout":5})", {}},
      {R"({"stdout":5,"stdout":"last"})", {"stdout"}},
      {R"({"stdout":"a","type":"x","stdout":"b"})", {"stdout"}},
      // Only strings, only the named members, only of a top-level object.
      {R"({"stdout":{"stdout":"inner"},"message":"m"})", {}},
      {R"([{"stdout":"in an array"}])", {}},
      {R"("stdout")", {}},
      {R"( { "stdout" : "spaced" } )", {"stdout"}},
  };
  for (const Case& c : cases) {
    // Piece sizes 0 (which the decoder counts as 1), 1, 7 and 1 MiB: a single character at a time,
    // odd cuts, and the whole literal in one call.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      std::vector<LentString> lent;
      std::string error;
      Value got = lent_restored(c.text, piece, lent, error);
      ASSERT_EQ(error, "") << c.text;
      EXPECT_EQ(got, parse(c.text).value()) << c.text << " in pieces of " << piece;
      std::vector<std::string> names;
      for (const LentString& l : lent) names.push_back(l.name);
      EXPECT_EQ(names, c.lent) << c.text;
    }
  }
}

// Each malformed object must fail with the same error text as parse gives for it.
TEST(JsonParseLending, FailsAsParseFailsAndLendsNothing) {
  for (std::string_view bad : {R"({"stdout":"a\x"})", R"({"stdout":"a\u12"})", "{\"stdout\":\"a\nb\"}",
                               R"({"stdout":"unterminated)", R"({"stdout":"a"} x)", R"({"stdout":"a",})",
                               R"({"stdout":"a","stderr":)"}) {
    // A stale entry is put in first, so the emptiness check below shows that `lent` is cleared
    // even when the parse fails.
    std::vector<LentString> lent{{"stale", "x", true}};
    std::string error;
    lent_restored(bad, 1, lent, error);
    EXPECT_EQ(error, parse(bad).error().text()) << bad;
    EXPECT_TRUE(lent.empty()) << bad;
  }
}

// A literal is plain only with no backslash escape and no byte above 0x7f. "<", ">" and "&" leave
// it plain because plainness ignores HTML escaping, and 0x7f is not above 0x7f. For a plain
// literal, writing the decoded string without HTML escaping must reproduce the literal between
// quotes.
TEST(JsonParseLending, PlainLiteralsAreTheirOwnTextAndJson) {
  const std::pair<std::string, bool> cases[] = {
      {"just text, with <html> & ascii \x7f", true},
      {"tab\\there", false},
      {"caf\xC3\xA9", false},
      {"", true},
  };
  for (const auto& [inside, plain] : cases) {
    std::string text = "{\"stdout\":\"" + inside + "\"}";
    std::vector<LentString> lent;
    static constexpr std::string_view kNames[] = {"stdout"};
    ASSERT_TRUE(parse_lending(text, kNames, lent).has_value()) << text;
    ASSERT_EQ(lent.size(), 1u);
    EXPECT_EQ(lent[0].literal, inside);
    EXPECT_EQ(lent[0].plain, plain) << inside;
    if (plain) {
      std::string json;
      write_string(json, parse(text)->find("stdout")->as_string());
      EXPECT_EQ(json, "\"" + inside + "\"");
    }
  }
}

// Cut at 0, 9 and 30, all between characters, the two bodies with quotes around them must equal
// write_string of the whole text, in both HTML modes, since escaping never depends on where a
// piece begins.
TEST(JsonWrite, StringBodyInPiecesIsTheWholeString) {
  const std::string text = "plain \"quoted\" <b>&amp;</b>\n\x01 caf\xC3\xA9 \xE2\x80\xA8 end";
  for (bool html : {false, true}) {
    std::string whole;
    write_string(whole, text, html);
    for (std::size_t cut : {std::size_t{0}, std::size_t{9}, std::size_t{30}}) {
      std::string pieces = "\"";
      write_string_body(pieces, text.substr(0, cut), html);
      write_string_body(pieces, text.substr(cut), html);
      pieces += '"';
      EXPECT_EQ(pieces, whole) << cut << " " << html;
    }
  }
}

// A parsed object is a map, so sorted_keys() is true; find on a missing key gives nullptr rather
// than a null value.
TEST(JsonParse, ScalarsAndContainers) {
  auto v = parse(R"( {"name": "box", "tags": ["a", true, null, -1.5], "empty": {}, "none": []} )");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_TRUE(v->is_object());
  EXPECT_TRUE(v->sorted_keys());
  EXPECT_EQ(v->size(), 4u);
  EXPECT_EQ(v->find("name")->as_string(), "box");
  const auto& tags = v->find("tags")->items();
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].as_string(), "a");
  EXPECT_TRUE(tags[1].as_bool());
  EXPECT_TRUE(tags[2].is_null());
  EXPECT_EQ(tags[3].as_double(), -1.5);
  EXPECT_TRUE(v->find("empty")->is_object());
  EXPECT_TRUE(v->find("none")->is_array());
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonParse, RepeatedMemberNames) {
  auto last_wins = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_EQ(last_wins->size(), 2u);
  EXPECT_EQ(last_wins->find("a")->as_int64(), 3);

  ParseOptions strict;
  strict.reject_duplicate_keys = true;
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":[{"a":2},{"a":3}]})", strict).has_value());
  EXPECT_EQ(parse_error(R"({"a":1,"a":2})", strict), R"(duplicate member name "a")");
  // Names compare decoded, and the first repeat in the text is the one reported.
  EXPECT_EQ(parse_error(R"({"b":1,"a":1,"\u0061":2,"b":2})", strict), R"(duplicate member name "a")");
  EXPECT_EQ(parse_error(R"([{"x":[{"q\n":1,"q\n":2}]}])", strict), R"(duplicate member name "q\n")");
}

// 9007199254740993 is 2^53 + 1, which no double holds, so writing it back unchanged shows the
// literal is kept. 9223372036854775808 and 18446744073709551615 fit uint64 and are written exactly
// but give no int64. "-0" is an integer literal and so is written as "-0".
TEST(JsonNumbers, IntegersSurviveExactly) {
  struct Case {
    std::string literal;
    std::optional<std::int64_t> as_int64;
  };
  const Case cases[] = {
      {"9007199254740993", 9007199254740993},
      {"-9007199254740993", -9007199254740993},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"0", 0},
      {"-0", 0},
  };
  for (const Case& c : cases) {
    auto v = parse(c.literal);
    ASSERT_TRUE(v.has_value()) << c.literal;
    EXPECT_EQ(v->as_int64(), c.as_int64) << c.literal;
    EXPECT_EQ(write(*v), c.literal);
    EXPECT_EQ(write(Value::array({*v})), "[" + c.literal + "]");
  }
  // The unsigned template constructor goes through the uint64 constructor, so the full maximum is
  // written digit for digit.
  EXPECT_EQ(write(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Value(42).as_int64(), 42);
}

// number_text() still returns each literal as it was parsed, while write gives its double. 1e2
// gives 100 as int64 because its double is whole and fits; 1e20 is whole but beyond int64. 1e-400
// rounds to 0 instead of failing, since only overflow is refused. "9223372036854775807.0" is no
// integer literal, so it goes through a double, which rounds up to 2^63, just past int64.
TEST(JsonNumbers, OtherNumbersAreWrittenAsTheirDouble) {
  struct Case {
    std::string literal;
    std::string written;
    std::optional<std::int64_t> as_int64;
  };
  const Case cases[] = {
      {"1.0", "1", 1},
      {"2.50", "2.5", std::nullopt},
      {"1e2", "100", 100},
      {"1E+2", "100", 100},
      {"1.5e3", "1500", 1500},
      {"-0.0", "-0", 0},
      {"0.1", "0.1", std::nullopt},
      {"1e20", "100000000000000000000", std::nullopt},
      {"1e21", "1e+21", std::nullopt},
      {"0.000001", "0.000001", std::nullopt},
      {"0.0000001", "1e-7", std::nullopt},
      {"-1.5e-7", "-1.5e-7", std::nullopt},
      {"1.5e300", "1.5e+300", std::nullopt},
      {"5e-324", "5e-324", std::nullopt},
      {"1e-400", "0", 0},       // too small rounds to zero, as the service decodes it
      {"-1e-400", "-0", 0},
      {"0e999999999999", "0", 0},
      {"10000e-330", "0", 0},
      {"18446744073709551616", "18446744073709552000", std::nullopt},  // beyond 64 bits
      {"123456789012345678901234567890", "1.2345678901234568e+29", std::nullopt},
      {"9223372036854775807.0", "9223372036854776000", std::nullopt},  // rounds up to 2^63
  };
  for (const Case& c : cases) {
    auto v = parse(c.literal);
    ASSERT_TRUE(v.has_value()) << c.literal << ": " << v.error().text();
    EXPECT_EQ(write(*v), c.written) << c.literal;
    EXPECT_EQ(v->number_text(), c.literal);
    EXPECT_EQ(v->as_int64(), c.as_int64) << c.literal;
  }
}

// format_number and writing Value(double) must agree. The limits are 1e-6, still plain, and
// 9.999999999999997e-7, already in exponent form; 1e21 takes "e+". The literal
// 9.007199254740993e15 is rounded by the compiler to the double 9007199254740992, which is what is
// written.
TEST(JsonNumbers, FormatNumber) {
  struct Case {
    double d;
    std::string text;
  };
  const Case cases[] = {
      {3.0, "3"},
      {2.5, "2.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {9.007199254740993e15, "9007199254740992"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {9.999999999999997e-7, "9.999999999999997e-7"},
      {18446744073709551616.0, "18446744073709552000"},
      {123456.789e3, "123456789"},
      {-0.00001234, "-0.00001234"},
      {100.5, "100.5"},
      {1e-7, "1e-7"},
      {1e-10, "1e-10"},
      {1.23e-15, "1.23e-15"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_number(c.d), c.text);
    EXPECT_EQ(write(Value(c.d)), c.text);
  }
}

// The factory keeps the literal for number_text() but writes non-integers as their double ("2.50"
// goes out as "2.5"); a leading zero, a quoted string or an out-of-range number give null.
TEST(JsonNumbers, NumberText) {
  EXPECT_EQ(write(Value::number_text("12345678901234567890")), "12345678901234567890");
  EXPECT_EQ(write(Value::number_text("2.50")), "2.5");
  EXPECT_EQ(Value::number_text("2.50").number_text(), "2.50");
  EXPECT_EQ(Value(2.5).number_text(), "2.5");
  EXPECT_TRUE(Value::number_text("01").is_null());
  EXPECT_TRUE(Value::number_text("\"1\"").is_null());
  EXPECT_TRUE(Value::number_text("1e400").is_null());
}

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string input;
    std::string plain;
    std::string html;
  };
  const Case cases[] = {
      {"a\"b\\c/", R"("a\"b\\c/")", R"("a\"b\\c/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("<a href='x'>&</a>")", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")", R"("\u2028 \u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  // Each also inside plain runs of every length around a word of eight bytes,
  // so what needs escaping falls at each place in a word and across two.
  auto padded = [](const std::string& quoted, const std::string& pad) {
    // The expected text loses its quotes, gains the pad on both sides, and is quoted again; the
    // pad of 'x' needs no escaping, so it is written as it is.
    return "\"" + pad + quoted.substr(1, quoted.size() - 2) + pad + "\"";
  };
  for (const Case& c : cases) {
    // Pad lengths around 8 put the bytes to escape at each position of an 8-byte word and across
    // the boundary of two.
    for (std::size_t n : {0, 1, 3, 7, 8, 9, 16, 21}) {
      const std::string pad(n, 'x');
      std::string plain, html;
      write_string(plain, pad + c.input + pad);
      write_string(html, pad + c.input + pad, true);
      EXPECT_EQ(plain, padded(c.plain, pad)) << n;
      EXPECT_EQ(html, padded(c.html, pad)) << n;
    }
  }
  // Member names are escaped the same way, under the same switch.
  Value v = Value::record({{"<k>", "<v>"}});
  EXPECT_EQ(write(v), R"({"<k>":"<v>"})");
  EXPECT_EQ(write(v, {.escape_html = true}), R"({"\u003ck\u003e":"\u003cv\u003e"})");
}

// `inner` carries the mark, so its names and everything nested in it are escaped though `outer` is
// written without the switch. "after" comes later and stays unescaped, so the mark does not reach
// siblings. The indented list holds one copy of `inner` that was pushed by copy and one that was
// moved, and both must keep the mark.
TEST(JsonWrite, OneValueEscapedInsideAnUnescapedRecord) {
  Value inner = Value::map({{"<name>", Value::array({"a&b", Value::map({{"x", ">"}})})}});
  inner.set_escape_html(true);
  Value outer = Value::record({{"url", "https://x.test/?a=1&b=2"}, {"inner", inner}, {"after", "<plain>"}});
  const std::string want =
      R"({"url":"https://x.test/?a=1&b=2","inner":{"\u003cname\u003e":["a\u0026b",{"x":"\u003e"}]},)"
      R"("after":"<plain>"})";
  EXPECT_EQ(write(outer), want);
  // Copies and moves keep the mark, whether the value is stored, pushed or reassigned.
  Value copied = outer;
  EXPECT_EQ(write(copied), want);
  Value list = Value::array();
  list.push(inner);
  Value moved = std::move(inner);
  list.push(std::move(moved));
  EXPECT_EQ(write(list, {.indent = 1}),
            "[\n {\n  \"\\u003cname\\u003e\": [\n   \"a\\u0026b\",\n   {\n    \"x\": \"\\u003e\"\n   }\n  ]\n },\n"
            " {\n  \"\\u003cname\\u003e\": [\n   \"a\\u0026b\",\n   {\n    \"x\": \"\\u003e\"\n   }\n  ]\n }\n]");
  // The writer's own switch still covers everything; the mark only adds to it.
  EXPECT_EQ(write(outer, {.escape_html = true}),
            R"({"url":"https://x.test/?a=1\u0026b=2","inner":{"\u003cname\u003e":["a\u0026b",{"x":"\u003e"}]},)"
            R"("after":"\u003cplain\u003e"})");
  // A string can carry the mark alone; comparison does not see it.
  Value s("<s>");
  // The mark set on a single string escapes only that string, and the plain "<t>" beside it is
  // written as it is.
  s.set_escape_html(true);
  EXPECT_EQ(write(Value::array({s, "<t>"})), R"(["\u003cs\u003e","<t>"])");
  EXPECT_EQ(s, Value("<s>"));
}

// set on an existing key of a record replaces it in place, so "zeta" stays first. A map sorts by
// bytes: "" < "B" < "Z" < "a" < "\xC3\xA9", since upper case bytes are below lower case and the
// lead byte 0xC3 is above all ASCII.
TEST(JsonWrite, RecordsKeepOrderMapsSortByteWise) {
  Value record = Value::record({{"zeta", 1}, {"alpha", 2}});
  record.set("mid", 3);
  record.set("zeta", 4);  // replaced in place
  EXPECT_EQ(write(record), R"({"zeta":4,"alpha":2,"mid":3})");
  EXPECT_FALSE(record.sorted_keys());

  Value map = Value::map({{"\xC3\xA9", 1}, {"a", 2}, {"Z", 3}, {"B", 4}, {"", 5}});
  EXPECT_EQ(write(map), "{\"\":5,\"B\":4,\"Z\":3,\"a\":2,\"\xC3\xA9\":1}");

  auto parsed = parse(R"({"b":1,"a":2})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(write(*parsed), R"({"a":2,"b":1})");
  // With sorting off, this parsed map is written in text order, b then a.
  parsed->set_sorted_keys(false);
  EXPECT_EQ(write(*parsed), R"({"b":1,"a":2})");
}

// Indented output puts one member or item per line with ": " after each name. Empty containers
// stay "[]" and "{}", the nested map is still sorted, and a top-level scalar is unchanged.
TEST(JsonWrite, IndentLikeTheService) {
  Value v = Value::record({
      {"name", "box"},
      {"ids", Value::array({1, 2})},
      {"empty_list", Value::array()},
      {"empty_map", Value::map()},
      {"nested", Value::map({{"b", Value::array({Value::record({{"x", nullptr}})})}, {"a", true}})},
  });
  EXPECT_EQ(write(v),
            R"({"name":"box","ids":[1,2],"empty_list":[],"empty_map":{},"nested":{"a":true,"b":[{"x":null}]}})");
  EXPECT_EQ(write(v, {.indent = 2}), R"({
  "name": "box",
  "ids": [
    1,
    2
  ],
  "empty_list": [],
  "empty_map": {},
  "nested": {
    "a": true,
    "b": [
      {
        "x": null
      }
    ]
  }
})");
  EXPECT_EQ(write(Value::array({1}), {.indent = 4}), "[\n    1\n]");
  EXPECT_EQ(write(Value("s"), {.indent = 2}), "\"s\"");

  // write_to appends to what `out` already holds rather than replacing it.
  std::string out = "prefix ";
  write_to(out, Value::array({false}));
  EXPECT_EQ(out, "prefix [false]");
}

// `consumed` counts leading white space but not trailing: "  [1, 2]\n" gives 2 + 6 = 8. "truex"
// gives 4, so in prefix mode a literal needs no separator after it.
TEST(JsonParsePrefix, ReportsTheOffsetAfterTheFirstValue) {
  struct Case {
    std::string input;
    std::string value;
    std::size_t consumed;
  };
  const Case cases[] = {
      {"{}{}", "{}", 2},
      {"{} x", "{}", 2},
      {"  [1, 2]\n", "[1,2]", 8},
      {"12 34", "12", 2},
      {"truex", "true", 4},
      {"\"a\"\"b\"", "\"a\"", 3},
  };
  for (const Case& c : cases) {
    auto p = parse_prefix(c.input);
    ASSERT_TRUE(p.has_value()) << c.input << ": " << p.error().text();
    EXPECT_EQ(write(p->value), c.value) << c.input;
    EXPECT_EQ(p->consumed, c.consumed) << c.input;
  }
  EXPECT_EQ(parse_prefix("").error().text(), "unexpected end of JSON input");
  EXPECT_EQ(parse_prefix("{\"a\":").error().text(), "unexpected end of JSON input");
  EXPECT_EQ(parse_prefix(nested(1001)).error().text(), "exceeded max depth");

  // Reading a stream of newline-separated frames one after another.
  std::string_view stream = "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n";
  std::vector<std::int64_t> seen;
  // consumed stops at the end of each value, so the newline separating frames must be skipped
  // before the next parse_prefix call.
  while (!stream.empty()) {
    auto frame = parse_prefix(stream);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    seen.push_back(frame->value.find("n")->as_int64().value());
    stream.remove_prefix(frame->consumed);
    while (!stream.empty() && stream.front() == '\n') stream.remove_prefix(1);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
}

// Each input must survive a write and parse back equal, in compact and in indented HTML-escaped
// form, and writing the parsed-back value must repeat the text exactly.
// 1e-400000000000000000000000000 underflows to 0 and so round-trips as 0.
TEST(JsonRoundTrip, WriteThenParseGivesTheSameValue) {
  const char* inputs[] = {
      R"({"id":9007199254740993,"big":18446744073709551615,"neg":-9223372036854775808})",
      R"([0.1,1e-7,1e21,-0,2.5,1e-400000000000000000000000000,18446744073709551616])",
      "[\"\\u2028\\ud800<&>\xFF\",{\"\":\"\"},[[[]]],{}]",
      R"({"a":{"b":{"c":[true,false,null]}}})",
  };
  for (const char* input : inputs) {
    auto v = parse(input);
    ASSERT_TRUE(v.has_value()) << input << ": " << v.error().text();
    for (WriteOptions options : {WriteOptions{}, WriteOptions{.escape_html = true, .indent = 2}}) {
      std::string text = write(*v, options);
      auto back = parse(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, *v) << text;
      EXPECT_EQ(write(*back, options), text);
    }
  }
}

TEST(JsonValue, EqualityIsStructural) {
  // A record and a parsed map compare equal whatever their member order or sortedness, and 1.0
  // equals 1 as doubles.
  EXPECT_EQ(*parse(R"({"a":1,"b":[1,"x"]})"), Value::record({{"b", Value::array({1.0, "x"})}, {"a", 1}}));
  EXPECT_EQ(*parse("1.0"), Value(1));
  EXPECT_EQ(*parse("-0"), *parse("0"));
  // Both are 64-bit integer literals, so they compare exactly and differ, though as doubles they
  // would be equal.
  EXPECT_NE(*parse("9007199254740993"), *parse("9007199254740992"));
  EXPECT_NE(*parse("18446744073709551615"), *parse("-1"));
  // Kinds must match: 0 is not false, null is not "", and an empty array is not an empty map.
  EXPECT_NE(Value(0), Value(false));
  EXPECT_NE(Value(), Value(""));
  EXPECT_NE(Value::array({1}), Value::array({1, 1}));
  EXPECT_NE(*parse(R"({"a":1})"), *parse(R"({"b":1})"));
  EXPECT_NE(*parse(R"({"a":1})"), *parse(R"({"a":1,"b":2})"));
  EXPECT_EQ(Value::array(), Value::array());
  EXPECT_NE(Value::array(), Value::map());
}

// A copy is deep: changing the copy's nested list and members leaves the original unchanged. A
// moved-from value is null with size 0.
TEST(JsonValue, CopiesAreDeepAndMovesLeaveNull) {
  Value original = Value::record({{"list", Value::array({1, 2})}});
  Value copy = original;
  copy.find("list")->push(3);
  copy.set("extra", true);
  EXPECT_EQ(write(original), R"({"list":[1,2]})");
  EXPECT_EQ(write(copy), R"({"list":[1,2,3],"extra":true})");

  Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(moved.size(), 2u);

  // Taking over one's own child must not read freed memory.
  Value tree = Value::array({Value::array({Value("leaf")})});
  // The source is owned by tree itself, so the assignment must take its copy before releasing
  // tree's old contents.
  tree = tree.items()[0];
  EXPECT_EQ(write(tree), R"(["leaf"])");
  // Moving out of tree's own child is the same case for move assignment.
  tree = std::move(tree.items()[0]);
  EXPECT_EQ(write(tree), R"("leaf")");
  Value& self = tree;
  // Copy and move assignment from a reference to the value itself must leave the value intact.
  tree = self;
  tree = std::move(self);
  EXPECT_EQ(write(tree), R"("leaf")");
}

TEST(JsonValue, BuildingAndWrongKindAccessors) {
  // push on a null makes an array, and set on a null makes a record, whose keys are unsorted.
  Value v;
  v.push(1);
  EXPECT_TRUE(v.is_array());
  Value r;
  r.set("k", "v");
  EXPECT_TRUE(r.is_object());
  EXPECT_FALSE(r.sorted_keys());
  // erase reports whether a member was removed, so the second erase of "k" returns false.
  EXPECT_TRUE(r.erase("k"));
  EXPECT_FALSE(r.erase("k"));
  EXPECT_EQ(write(r), "{}");

  // On a string, push, set and the mutable items() and members() all work on scratch or ignored
  // storage, so the string is still written as "text".
  Value s("text");
  s.push(1);
  s.set("k", 2);
  s.items().push_back(3);
  s.members().push_back({"k", 4});
  EXPECT_EQ(write(s), R"("text")");
  EXPECT_FALSE(s.as_bool());
  EXPECT_EQ(s.as_double(), 0);
  EXPECT_EQ(s.as_int64(), std::nullopt);
  EXPECT_EQ(s.number_text(), "");
  EXPECT_TRUE(Value(1).as_string().empty());
  EXPECT_TRUE(Value(1).items().empty());
  EXPECT_TRUE(Value(1).members().empty());
  EXPECT_EQ(Value(1).find("k"), nullptr);
  EXPECT_EQ(s.size(), 0u);
}


// Each member as "name=value" in order, or the error text.
std::string members_of(std::string_view text) {
  // Each member is formatted as "[name=value]" in order, with the name decoded and the value as
  // its exact text, or as "error: " plus the error text.
  auto members = parse_object_members(text);
  if (!members) return "error: " + members.error().text();
  std::string out;
  for (const auto& m : *members) out += "[" + m.name + "=" + m.value + "]";
  return out;
}

TEST(JsonObjectMembers, KeepEachValueAsWritten) {
  EXPECT_EQ(members_of(" {\"a\" : 1.0 ,\"b\":[ 1, {\"c\" : null} ],\"\\u0064\":\"x\\ny\" }\n\t"),
            "[a=1.0][b=[ 1, {\"c\" : null} ]][d=\"x\\ny\"]");
  EXPECT_EQ(members_of("{}"), "");
  EXPECT_EQ(members_of("{} \r\n"), "");
  // Repeated names inside a value are the value's business.
  EXPECT_EQ(members_of(R"({"a":{"x":1,"x":2}})"), R"([a={"x":1,"x":2}])");
}

TEST(JsonObjectMembers, RefuseAnythingButOneObjectOfUniqueNames) {
  // Anything but a single object is refused with "looking for beginning of object". Repeated
  // top-level names fail even under default options, compared after decoding, and invalid UTF-8
  // anywhere, even after the object, fails the whole text.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[]", "invalid character '[' looking for beginning of object"},
      {"\"a\"", "invalid character '\"' looking for beginning of object"},
      {"null", "invalid character 'n' looking for beginning of object"},
      {R"({"a":1}{"b":2})", "invalid character '{' after top-level value"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {R"({"a":1,"a":2})", R"(duplicate member name "a")"},
      {R"({"a":1,"\u0061":2})", R"(duplicate member name "a")"},
      {R"({"b":1,"a":2,"b":3})", R"(duplicate member name "b")"},
      {"{\"a\":\"\xff\"}", "invalid UTF-8 in JSON input"},
      {"{\"a\":1} \xc3", "invalid UTF-8 in JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(members_of(input), "error: " + error) << input;
}

TEST(JsonObjectMembers, NestingCountsTheObjectItself) {
  // The outer object counts as one level: {"a":[[1]]} is three deep and fits max_depth 3, while
  // one more bracket makes four.
  ParseOptions shallow;
  shallow.max_depth = 3;
  EXPECT_TRUE(parse_object_members(R"({"a":[[1]]})", shallow).has_value());
  auto deep = parse_object_members(R"({"a":[[[1]]]})", shallow);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "exceeded max depth");
  // The default limit holds against a hostile depth without exhausting the stack.
  EXPECT_FALSE(parse_object_members("{\"a\":" + std::string(1'000'000, '[')).has_value());
}

TEST(JsonObjectMembers, ManyMembersStayLinear) {
  // 200000 distinct names, the first without a leading comma. Adding a repeat of "k0" at the end
  // must still be caught, against the first member.
  std::string text = "{";
  for (int i = 0; i < 200'000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  auto members = parse_object_members(text + "}");
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(members->size(), 200'000u);
  EXPECT_FALSE(parse_object_members(text + ",\"k0\":1}").has_value());
}

TEST(JsonCompact, DropsWhiteSpaceOutsideStringsOnly) {
  // White space inside strings stays, and the escaped quote and backslash do not end the string
  // early. The number text "1.50e+3" is kept as written, not normalised.
  EXPECT_EQ(compact(" { \"a b\" :\t[ 1 ,\n2 ] , \"c\" : \"x \\\" y\\\\\" , \"d\":1.50e+3 }\r\n"),
            "{\"a b\":[1,2],\"c\":\"x \\\" y\\\\\",\"d\":1.50e+3}");
  EXPECT_EQ(compact("\"\\u0020 \""), "\"\\u0020 \"");
  EXPECT_EQ(compact(""), "");
}

TEST(JsonRaw, WrittenAsItIsInsideAnyValue) {
  // The raw text loses only its outer spaces. It is copied without HTML escaping, even under the
  // switch, and "1.0" keeps its form.
  Value record = Value::record({{"a", 1}, {"raw", Value::raw(" {\"z\":1.0,\"a\":\"<&>\"} ")}, {"b", true}});
  EXPECT_EQ(write(record), R"({"a":1,"raw":{"z":1.0,"a":"<&>"},"b":true})");
  EXPECT_EQ(write(record, {.escape_html = true}), R"({"a":1,"raw":{"z":1.0,"a":"<&>"},"b":true})");
  EXPECT_EQ(write(Value::raw("1e5")), "1e5");
  EXPECT_TRUE(Value::raw("[]").is_raw());
  EXPECT_FALSE(Value::raw("[]").is_array());

  // Raw values compare by text, so "[1]" and "[1.0]" differ, and a raw value never equals the
  // parsed array of the same text.
  EXPECT_EQ(Value::raw("[1]"), Value::raw("[1]"));
  EXPECT_NE(Value::raw("[1]"), Value::raw("[1.0]"));
  EXPECT_NE(Value::raw("[1]"), parse("[1]").value());
  Value copy = record;
  EXPECT_EQ(write(copy), write(record));
}

TEST(JsonRaw, OnlyOneValidValueIsKept) {
  // Empty, incomplete, double, trailing-garbage and invalid-UTF-8 texts each give null instead of
  // a raw value.
  for (std::string_view bad : {"", " ", "{", "1 2", "{\"a\":1}x", "\"\xff\"", "nul"}) {
    EXPECT_TRUE(Value::raw(bad).is_null()) << bad;
  }
}

TEST(JsonUtf8, ValidityAndSequenceLengths) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii that runs past eight bytes", true},
      {"\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"abcdefgh\xe2\x80", false},  // cut short after an ASCII run
      {"\x80", false},
  };
  // Overlong forms, encoded surrogates, code points beyond U+10FFFF, a stray continuation byte and
  // a sequence cut short after an ASCII run are all invalid.
  for (const auto& [text, valid] : cases) EXPECT_EQ(valid_utf8(text), valid) << text;

  EXPECT_EQ(utf8_sequence_length(""), 0u);
  EXPECT_EQ(utf8_sequence_length("a"), 1u);
  EXPECT_EQ(utf8_sequence_length("\xe2\x80\xa6z"), 3u);
  // A three-byte lead followed by only one continuation byte is no whole sequence, so its length
  // is 1, as the parser reads a bad byte.
  EXPECT_EQ(utf8_sequence_length("\xe2\x80z"), 1u);
}

}  // namespace
}  // namespace vorn::json
