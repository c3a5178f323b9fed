// The real binary: exit statuses as the operating system sees them, and the
// streams it writes, with no console attached.
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace vorn::testing {
namespace {

// With no environment given, the run gets a HOME that does not exist and a fixed PATH; a caller
// that sets env replaces both.
ProcessResult vorn(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), vorn_binary());
  if (options.env.empty()) options.env = {{"HOME", "/nonexistent"}, {"PATH", "/usr/bin:/bin"}};
  return run_process(args, options);
}

TEST(Binary, ExitStatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--check"}, 0, "vorn ok\n", ""},
      {{"--version"}, 0, "vorn 0.10.4 (standalone CLI)\n", ""},
      {{}, 1, "", "Error: command is required; run vorn --help\n"},
      {{"bogus"}, 2, "", "Error: No command registered for `bogus`\n"},
      {{"--json", "bogus", "--help"}, 2, "",
       "{\"success\":false,\"code\":\"invalid_arguments\",\"error\":\"unknown help topic: bogus\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = vorn(c.args);
    // A signal of 0 means the process exited by itself rather than being killed.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Binary, AClosedStandardOutputIsAReportedFailureNotASilentDeath) {
  ProcessOptions options;
  // Setting env here keeps vorn() from filling in its default; this run has no PATH.
  options.env = {{"HOME", "/nonexistent"}};
  // Standard output is closed before the binary writes, so its version line fails; exit status 1
  // and the stderr text show the failure is reported instead of ending the process by signal.
  options.close_stdout_early = true;
  auto r = vorn({"--version"}, options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: write: broken pipe\n");
}

}  // namespace
}  // namespace vorn::testing
