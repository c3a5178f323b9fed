/*
 * Tests for Error chains, covering full message text, walking causes, detail lookup by type, and
 * Result carrying a value or a failure.
 */
#include "platform/core/error.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

struct Coded {
  int code;
};
struct Other {};

// Coded sits two wraps below outer, yet find still reaches it, while a type present at no level
// gives null.
TEST(Error, WrapKeepsFullTextAndTheChain) {
  Error root = Error::with(Coded{7}, "permission denied");
  Error wrapped = Error::wrap("failed to read config", root);
  Error outer = Error::wrap("login", wrapped);

  EXPECT_EQ(outer.text(), "login: failed to read config: permission denied");
  ASSERT_NE(outer.find<Coded>(), nullptr);
  EXPECT_EQ(outer.find<Coded>()->code, 7);
  EXPECT_FALSE(outer.is<Other>());
  ASSERT_TRUE(outer.cause().has_value());
  EXPECT_EQ(outer.cause()->text(), "failed to read config: permission denied");
  EXPECT_FALSE(Error("plain").cause().has_value());
}

// With a Coded detail at both levels, find stops at the first one met walking inward from outer.
TEST(Error, FindReturnsTheOutermostDetail) {
  Error inner = Error::with(Coded{1}, "inner");
  Error outer = Error::with(Coded{2}, "outer", inner);
  EXPECT_EQ(outer.find<Coded>()->code, 2);
}

TEST(Error, ResultCarriesValuesAndFailures) {
  // fail builds the unexpected Error, so one lambda returns either a doubled value or a failure.
  auto parse = [](int x) -> Result<int> {
    if (x < 0) return fail("negative");
    return x * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  ASSERT_FALSE(parse(-1).has_value());
  EXPECT_EQ(parse(-1).error().text(), "negative");
}

}  // namespace
}  // namespace vorn
