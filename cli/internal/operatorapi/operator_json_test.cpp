/*
 * Tests the strict readers case by case. They cover accepting only one object of unique names,
 * writing a generic value out and reading it back, the exact-field checks, the raw integer, string
 * and boolean readers, the generic integer reader, the public-ID format, and typed decoding
 * through a field table. Paired cases contrast the raw-text readers with the generic ones, which
 * accept 1.0 and -0.
 */
#include "internal/operatorapi/operator_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::operatorapi {
namespace {

TEST(OperatorObject, AcceptsOnlyOneObjectOfUniqueNames) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"members", R"({"a":1,"b":{"c":[true]}})", true},
      {"empty object", "{}", true},
      {"empty object and blanks", " {} \n\t", true},
      {"repeated name", R"({"a":1,"a":1})", false},
      {"repeated through an escape", R"({"a":1,"\u0061":2})", false},
      {"two objects", "{}{}", false},
      {"an array", "[]", false},
      {"a string", R"("{}")", false},
      {"empty text", "", false},
      {"blanks only", "  ", false},
      {"invalid UTF-8 in a value", "{\"a\":\"\xc3\x28\"}", false},
      {"invalid UTF-8 after the object", "{} \xff", false},
      {"text after the object", "{} x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_operator_object(c.text).has_value(), c.accepted) << c.name;

  // Member values keep their original spacing and quotes: "[1, 2]" keeps its inner space, and the
  // string keeps its quotes.
  auto o = decode_operator_object(R"({"b" : [1, 2], "a":"x"})");
  ASSERT_TRUE(o.has_value());
  ASSERT_NE(o->find("b"), nullptr);
  EXPECT_EQ(*o->find("b"), "[1, 2]");
  EXPECT_EQ(*o->find("a"), R"("x")");
  EXPECT_EQ(o->find("A"), nullptr);  // names compare exactly
}

// Writing the value out sorts the keys and turns 1.0 and 1e0 into 1. A non-object fails.
TEST(OperatorObject, FromAGenericValueIsReadAsWrittenOut) {
  auto value = json::parse(R"({"z":1.0,"a":[1e0]})");
  ASSERT_TRUE(value.has_value());
  auto encoded = operator_object_from_map(*value);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->text, R"({"a":[1],"z":1})");
  EXPECT_EQ(*encoded->object.find("z"), "1");
  EXPECT_FALSE(operator_object_from_map(json::Value::array()).has_value());
}

// Shows the required and optional name rules against the same two-member object, then the
// exact-set rule for generic values.
TEST(OperatorFields, ExactNames) {
  auto o = decode_operator_object(R"({"a":1,"b":2})").value();
  EXPECT_TRUE(exact_operator_fields(o, {"a", "b"}));
  EXPECT_TRUE(exact_operator_fields(o, {"a"}, {"b", "c"}));
  EXPECT_FALSE(exact_operator_fields(o, {"a", "b", "c"}));
  EXPECT_FALSE(exact_operator_fields(o, {"a"}));
  EXPECT_FALSE(exact_operator_fields(o, {"A", "b"}));

  auto v = json::parse(R"({"a":1,"b":2})").value();
  EXPECT_TRUE(exact_fields(v, {"a", "b"}));
  EXPECT_FALSE(exact_fields(v, {"a"}));
  EXPECT_FALSE(exact_fields(v, {"a", "c"}));
  EXPECT_FALSE(exact_fields(json::Value::array(), {}));
}

// The raw reader refuses -0, 1.0 and 1e0 even though each equals a whole number. The generic
// reader below accepts them.
TEST(OperatorValues, IntegersAreDigitStringsWithinTheirMaximum) {
  struct Case {
    std::string raw;
    std::optional<std::int64_t> safe;
  } cases[] = {
      {"1", 1},
      {"0", 0},
      {"9007199254740991", 9007199254740991},
      {"9007199254740992", std::nullopt},
      {"1.0", std::nullopt},
      {"1e0", std::nullopt},
      {"\"1\"", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"01", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"1234567890123456789012345", std::nullopt},  // 25 digits: no wrap-around
      {"18446744073709551617", std::nullopt},       // 2^64 + 1
  };
  for (const auto& c : cases) EXPECT_EQ(operator_safe_integer(c.raw), c.safe) << c.raw;

  // The wire-index limit is 2^31 - 1, and one more fails.
  EXPECT_EQ(operator_wire_index("2147483647"), 2147483647);
  EXPECT_EQ(operator_wire_index("2147483648"), std::nullopt);
}

TEST(OperatorValues, StringsAndBooleans) {
  // The escape is decoded and the trailing space is kept.
  EXPECT_EQ(operator_string(R"("a\u00e9 ")"), "a\u00e9 ");
  EXPECT_EQ(operator_string("null"), "");
  EXPECT_EQ(operator_string("1"), std::nullopt);
  EXPECT_EQ(operator_string("[]"), std::nullopt);

  EXPECT_EQ(operator_bool("true"), true);
  EXPECT_EQ(operator_bool("false"), false);
  EXPECT_EQ(operator_bool("null"), std::nullopt);
  EXPECT_EQ(operator_bool("\"true\""), std::nullopt);
  EXPECT_EQ(operator_bool("1"), std::nullopt);
}

// Numbers are judged by value: 1.0, 1e2 and -0 are accepted as whole numbers, and 2^53 fails.
TEST(OperatorValues, GenericIntegersAreWholeAndBelowTwoToTheFiftyThree) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"1", 1},
      {"1.0", 1},
      {"1e2", 100},
      {"0", 0},
      {"-0", 0},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"\"1\"", std::nullopt},
      {"9007199254740991", 9007199254740991},
      {"9007199254740992", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(json_integer(json::parse(text).value()), want) << text;
}

TEST(OperatorValues, PublicIDs) {
  // 24 characters that use every allowed kind, including '-' and '_'.
  const std::string body24 = "Ab0-_cdefghijklmnopqrstu";
  ASSERT_EQ(body24.size(), 24u);
  EXPECT_TRUE(valid_operator_public_id("opatt_" + body24, "opatt"));
  EXPECT_FALSE(valid_operator_public_id("opatt_" + body24.substr(1), "opatt"));  // 23
  EXPECT_FALSE(valid_operator_public_id("opatt_" + body24 + "x", "opatt"));      // 25
  EXPECT_FALSE(valid_operator_public_id("opcall_" + body24, "opatt"));
  EXPECT_FALSE(valid_operator_public_id("opatt-" + body24, "opatt"));
  // 23 valid characters plus '.' give the right length of 24, so only the character check rejects
  // it.
  EXPECT_FALSE(valid_operator_public_id("opatt_" + body24.substr(1) + ".", "opatt"));
  // 22 characters plus the two-byte é give 24 bytes, so the length passes and the non-ASCII bytes
  // are refused.
  EXPECT_FALSE(valid_operator_public_id("opatt_" + body24.substr(2) + "\xc3\xa9", "opatt"));
}

// A record with defaults, used to show which fields a decode changes.
struct Pair {
  std::string name;
  std::int64_t count = 0;
  bool flag = false;
};

// Captureless lambdas convert to the plain function pointers that OperatorField holds.
const OperatorField<Pair> kPairFields[] = {
    {"name", [](const json::Value& v, Pair& p) { return read_operator_member(v, p.name); }},
    {"count", [](const json::Value& v, Pair& p) { return read_operator_member(v, p.count); }},
    {"flag", [](const json::Value& v, Pair& p) { return read_operator_member(v, p.flag); }},
};

// "count":-3 is accepted here because the typed reader takes a sign, unlike operator_integer. A
// top-level null is accepted. Names are matched case-sensitively, and a repeated name fails at
// parse time.
TEST(OperatorStrictDecode, DeclaredNamesOnlyEachOfItsKind) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"name":"a","count":-3,"flag":true})", true},
      {R"({"name":null,"count":null})", true},
      {"{}", true},
      {"null", true},
      {R"({"Name":"a"})", false},
      {R"({"other":1})", false},
      {R"({"count":1.0})", false},
      {R"({"count":1e3})", false},
      {R"({"count":"1"})", false},
      {R"({"count":9223372036854775808})", false},
      {R"({"name":1})", false},
      {R"({"flag":"true"})", false},
      {R"({"name":"a","name":"b"})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    Pair p;
    EXPECT_EQ(decode_operator_json<Pair>(c.text, p, kPairFields), c.accepted) << c.text;
  }
  // Null name and an absent flag keep their prior values, while count is overwritten.
  Pair p{"kept", 7, true};
  ASSERT_TRUE(decode_operator_json<Pair>(R"({"name":null,"count":-3})", p, kPairFields));
  EXPECT_EQ(p.name, "kept");
  EXPECT_EQ(p.count, -3);
  EXPECT_TRUE(p.flag);
}

}  // namespace
}  // namespace vorn::operatorapi
