#include "cmd/vorn/entry.hpp"

#include <gtest/gtest.h>

namespace vorn::entry {
namespace {

TEST(Entry, ProcessStatusKeepsTheLowByteButNeverTurnsFailureIntoSuccess) {
  struct Case {
    int status, want;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {124, 124}, {130, 130}, {255, 255}, {256, 1}, {512, 1}, {257, 1}, {300, 44}};
  for (const auto& c : cases) EXPECT_EQ(process_status(c.status), c.want) << c.status;
}

TEST(Entry, WithoutASignalTheStatusIsTheDispatchStatus) {
  io::StringReader in("");
  io::StringWriter out, err;
  app::SystemIO sys{&in, &out, &err, false, false, false, {}};
  EXPECT_EQ(run({"--check"}, sys), 0);
  EXPECT_EQ(run({"bogus"}, sys), 2);
  EXPECT_EQ(run({}, sys), 1);
}

}  // namespace
}  // namespace vorn::entry
