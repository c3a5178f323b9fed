/*
 * Checks valid_port at both bounds and a common port, and rejects values just outside and far
 * outside the range.
 */
#include "internal/command/port.hpp"

#include <gtest/gtest.h>

namespace vorn::command {
namespace {

TEST(ValidPort, OneTo65535) {
  for (std::int64_t p : {1, 22, 65535}) EXPECT_TRUE(valid_port(p)) << p;
  for (std::int64_t p : {-1, 0, 65536, 1 << 20}) EXPECT_FALSE(valid_port(p)) << p;
}

}  // namespace
}  // namespace vorn::command
