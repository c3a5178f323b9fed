#include "cmd/vorn/entry.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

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

// The process's own SIGTERM arrives with the first line written to it: a
// signal that comes while the run's last output goes out, after the command
// has done everything else.
class TerminatedWhileWriting final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    if (!raised) {
      raised = true;
      std::raise(SIGTERM);
    }
    return text.write(data);
  }
  bool raised = false;
  io::StringWriter text;
};

// The signal races the I/O thread's watch against the end of the run, which
// claims the trap when the watch has not woken yet; the status must not
// depend on which of them wins, so the run is repeated until both have.
TEST(Entry, ASignalAsTheLastLineIsWrittenGivesItsStatus) {
  for (int round = 0; round < 200; ++round) {
    io::StringReader in("");
    io::StringWriter out;
    TerminatedWhileWriting err;
    app::SystemIO sys{&in, &out, &err, false, false, false, {}};
    ASSERT_EQ(run({"bogus"}, sys), 128 + SIGTERM) << "round " << round << ": " << err.text.str();
    ASSERT_TRUE(err.raised);
    ASSERT_NE(err.text.str(), "");
  }
}

}  // namespace
}  // namespace vorn::entry
