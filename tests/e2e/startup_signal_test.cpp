// A termination signal that lands while a quick command is still starting: the
// commands that completion and scripts call in loops must end as a signal or as
// themselves, whichever came first, never hang, crash or report success with
// half an answer.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

TEST(StartupSignal, TerminationAsQuickCommandsStartEndsCleanly) {
  TempDir dir;
  const std::map<std::string, std::string> env = {{"HOME", dir.path()}, {"PATH", "/usr/bin:/bin"}};
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"--version"}}, {{"__complete", ""}}, {{"__complete", "li"}}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = {vorn_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The whole answer, from a run nobody interrupts.
    auto whole = run_process(argv, ProcessOptions{.env = env});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_FALSE(whole.out.empty());
    // A delay that grows from round to round moves the signal's landing from
    // the start through the run to after the answer. These commands set no
    // trap, so the default action ends them; a trap's 143 would do as well.
    // Only the outcome is checked.
    for (int round = 0; round < 40; ++round) {
      BackgroundProcess child(argv, env, dir.path());
      std::this_thread::sleep_for(round * 250us);
      child.signal(SIGTERM);
      auto r = child.finish(10s);
      SCOPED_TRACE(c.args.front() + " round " + std::to_string(round));
      ASSERT_FALSE(r.hung) << r.err;
      if (r.signal != 0) {
        EXPECT_EQ(r.signal, SIGTERM) << r.err;
        continue;
      }
      if (r.status == 0) {
        EXPECT_EQ(r.out, whole.out);
        EXPECT_EQ(r.err, "");
        continue;
      }
      EXPECT_EQ(r.status, 143) << r.err;
      EXPECT_TRUE(r.out.empty() || r.out == whole.out) << r.out;
    }
  }
}

}  // namespace
}  // namespace vorn::testing
