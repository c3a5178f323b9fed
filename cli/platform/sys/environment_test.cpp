/*
 * Runs parse_environment on one array that covers splitting at the first '=', dropping entries
 * without '=', an empty name, an empty value and a repeated name.
 */
#include "platform/sys/environment.hpp"

#include <gtest/gtest.h>

namespace vorn::sys {
namespace {

TEST(Environment, SplitsAtTheFirstEqualsSign) {
  const char* entries[] = {"A=1", "B=x=y==z", "NOEQUALS", "=C:=C:\\dir", "A=2", "EMPTY=", nullptr};
  Env env = parse_environment(entries);
  EXPECT_EQ(env.at("A"), "2");
  EXPECT_EQ(env.at("B"), "x=y==z");
  EXPECT_FALSE(env.contains("NOEQUALS"));
  EXPECT_EQ(env.at(""), "C:=C:\\dir");
  EXPECT_EQ(env.at("EMPTY"), "");
  EXPECT_EQ(env.size(), 4u);
}

}  // namespace
}  // namespace vorn::sys
