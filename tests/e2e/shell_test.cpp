// Bare `vorn` on a pseudo-terminal of its own against the fake service: the
// account shell's start-up, lines through the dispatch, its signals, its
// questions, and the console as it was on every way out.
#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>

#include "fake_service/fake_service.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

const std::string kComputers =
    R"({"computers":[{"id":"cmp_alpha","slug":"alpha","status":"running","visibility":"public",)"
    R"("created_at":"2025-01-01T00:00:00Z","network_policy":{"mode":"open"}}]})";

// Counts the requests to one route and lets a test wait for the n-th.
class Counter {
 public:
  // Increments the count under the lock and wakes every waiter, then returns the new count, so a
  // route handler can tell the first request (1) from later ones (2, 3, …).
  int bump() {
    std::lock_guard lock(mu_);
    ++n_;
    changed_.notify_all();
    return n_;
  }
  // Blocks for up to ten seconds until at least n requests have been counted. It returns false on
  // timeout, which is why callers wrap it in ASSERT_TRUE. The predicate form returns at once if
  // the count is already reached and rides out spurious wake-ups.
  bool wait(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_ and only ever rises.
  int n_ = 0;
};

// Each test gets its own fake service and temporary home. The fixture answers the start-up
// lookups, and each test routes the computers listing or anything else it examines.
class Shell : public ::testing::Test {
 protected:
  // Start-up calls these three routes. Answering them here with an empty credential list and no
  // installations keeps discovery short. CtrlCWhileConnectingEndsAtOnce routes whoami again with a
  // held reply.
  void SetUp() override {
    fake.route("GET", "/api/auth/whoami", fake::Reply::json(200, R"({"email":"a@example.com"})"));
    fake.route("GET", "/api/provider-credentials", fake::Reply::json(200, R"({"provider_credentials":[]})"));
    fake.route("GET", "/api/github/installations", fake::Reply::json(200, R"({"installations":[]})"));
  }

  // Points the binary at the fake, with HOME and the config directory under the temporary
  // directory and a fixed PATH.
  testing::PtyOptions options(bool signed_in = true) const {
    testing::PtyOptions o;
    o.env = {{"HOME", dir.path()},
             {"XDG_CONFIG_HOME", dir.path() + "/config"},
             {"VORN_BASE_URL", fake.base_url()},
             {"TERM", "xterm"},
             {"NO_COLOR", ""},
             {"PATH", "/usr/bin:/bin"}};
    // Leaving the key out is what SignedOutAsksTheServiceNothing relies on to see no request at
    // all.
    if (signed_in) o.env["VORN_API_KEY"] = "vk_test";
    return o;
  }

  // Compares the console's input, output and local flags and every c_cc control character at the
  // end of the run with those taken at start. The control flags are not compared.
  static void expect_restored(const termios& before, const testing::PtyResult& r) {
    EXPECT_EQ(r.attributes.c_iflag, before.c_iflag);
    EXPECT_EQ(r.attributes.c_oflag, before.c_oflag);
    EXPECT_EQ(r.attributes.c_lflag, before.c_lflag);
    EXPECT_TRUE(std::equal(std::begin(before.c_cc), std::end(before.c_cc), std::begin(r.attributes.c_cc)));
  }

  fake::FakeService fake;
  testing::TempDir dir;
};

TEST_F(Shell, StartsUpRunsALineAndEndsOnExit) {
  fake.route("GET", "/api/computers", fake::Reply::json(200, kComputers));
  testing::PtyProcess proc({testing::vorn_binary()}, options());
  const termios before = proc.initial_attributes();
  ASSERT_TRUE(proc.wait_output("vorn> ", 10s)) << proc.output();
  proc.type("ls\r");
  // The echoed line with its CR LF shows the line was accepted before the listing's "alpha" is
  // looked for.
  ASSERT_TRUE(proc.wait_output("vorn> ls\r\n", 10s)) << proc.output();
  ASSERT_TRUE(proc.wait_output("alpha", 10s)) << proc.output();
  proc.type("exit\r");
  auto r = proc.wait(10s);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  expect_restored(before, r);

  // The start-up text must come in order: the banner, then the ls hint, then "Connecting…", then
  // the first prompt.
  const std::string& out = r.output;
  auto brand = out.find("COMPUTERS");
  auto hint = out.find("Start with  ls");
  auto connecting = out.find("Connecting\xE2\x80\xA6");
  auto prompt = out.find("vorn> ");
  ASSERT_NE(brand, std::string::npos) << out;
  ASSERT_NE(hint, std::string::npos) << out;
  ASSERT_NE(connecting, std::string::npos) << out;
  EXPECT_LT(brand, hint);
  EXPECT_LT(hint, connecting);
  EXPECT_LT(connecting, prompt);
  EXPECT_NE(out.find("vorn> exit"), std::string::npos) << out;
  EXPECT_EQ(out.find("\033[?1049h"), std::string::npos) << "never the alternate screen";
  EXPECT_GE(fake.count("GET", "/api/github/installations"), 1u) << "connections ran at start-up";
}

TEST_F(Shell, CtrlDOnTheEmptyLineEnds) {
  fake.route("GET", "/api/computers", fake::Reply::json(200, kComputers));
  testing::PtyProcess proc({testing::vorn_binary()}, options());
  ASSERT_TRUE(proc.wait_output("vorn> ", 10s)) << proc.output();
  // Ctrl-C on the empty line only shows ^C and keeps the shell alive. The Ctrl-D that follows then
  // ends it with status 0.
  proc.type("\x03");
  ASSERT_TRUE(proc.wait_output("^C", 10s)) << proc.output();
  proc.type("\x04");
  auto r = proc.wait(10s);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  expect_restored(proc.initial_attributes(), r);
}

// A stray paste start whose end never comes: what followed it is the pasted
// text once no more input came, and Enter and Ctrl-D act again.
TEST_F(Shell, APasteThatNeverEndsGivesWayToTheKeysAfterIt) {
  fake.route("GET", "/api/computers", fake::Reply::json(200, kComputers));
  testing::PtyProcess proc({testing::vorn_binary()}, options());
  ASSERT_TRUE(proc.wait_output("vorn> ", 10s)) << proc.output();
  // A bracketed-paste start with no end sequence. "pw" must still show on the prompt line, then
  // "d" and Enter run pwd, which prints "/".
  proc.type("\x1b[200~pw");
  ASSERT_TRUE(proc.wait_output("vorn> pw", 10s)) << proc.output();
  proc.type("d\r");
  ASSERT_TRUE(proc.wait_output("vorn> pwd\r\n/\r\n", 10s)) << proc.output();
  proc.type("\x04");
  auto r = proc.wait(10s);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  expect_restored(proc.initial_attributes(), r);
}

TEST_F(Shell, CtrlCWhileConnectingEndsAtOnce) {
  // The head itself is held: discovery takes whoami's status alone, so a reply
  // whose body is held would let discovery end before the Ctrl-C arrives.
  fake::Reply held;
  // Headers delayed far beyond every wait in the test, so the whoami request stays pending until
  // the Ctrl-C.
  held.header_delay = 600s;
  fake.route("GET", "/api/auth/whoami", held);
  testing::PtyProcess proc({testing::vorn_binary()}, options());
  ASSERT_TRUE(proc.wait_output("Connecting\xE2\x80\xA6", 10s)) << proc.output();
  // Waiting until the fake has the request makes the Ctrl-C land during discovery, not before it
  // starts.
  ASSERT_TRUE(fake.wait_for("GET", "/api/auth/whoami", 10s));
  proc.type("\x03");
  auto r = proc.wait(10s);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  expect_restored(proc.initial_attributes(), r);
  // No prompt ever appears: Ctrl-C here ends the shell instead of cutting discovery short.
  EXPECT_EQ(r.output.find("vorn> "), std::string::npos) << r.output;
}

TEST_F(Shell, SignalsAtThePrompt) {
  fake.route("GET", "/api/computers", fake::Reply::json(200, kComputers));
  // Expected statuses are 128 plus the signal number, for example SIGTERM 15 gives 143 and SIGHUP
  // 1 gives 129. The cause word ends the error line, as in "received hangup".
  struct Case {
    int signal;
    int status;
    std::string cause;
  } cases[] = {{SIGTERM, 143, "terminated"}, {SIGHUP, 129, "hangup"}};
  for (const auto& c : cases) {
    testing::PtyProcess proc({testing::vorn_binary()}, options());
    const termios before = proc.initial_attributes();
    ASSERT_TRUE(proc.wait_output("vorn> ", 10s)) << proc.output();
    // An interrupt from outside is survived: the shell still answers.
    proc.signal(SIGINT);
    // Seeing pwd's output after the SIGINT proves the shell is still reading lines.
    proc.type("pwd\r");
    ASSERT_TRUE(proc.wait_output("vorn> pwd\r\n/\r\n", 10s)) << proc.output();
    proc.signal(c.signal);
    auto r = proc.wait(10s);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find("Error: shell stopped: received " + c.cause), std::string::npos) << r.output;
    expect_restored(before, r);
  }
}

TEST_F(Shell, CtrlCInterruptsTheLineNotTheShell) {
  // The first listing comes from start-up and is answered. The second comes from ls and is held
  // open, so the command is still running when the Ctrl-C arrives.
  Counter lists;
  fake::Reply held;
  held.hold_open = true;
  fake.route("GET", "/api/computers", [&](const fake::Request&) {
    return lists.bump() == 1 ? fake::Reply::json(200, kComputers) : held;
  });
  testing::PtyProcess proc({testing::vorn_binary()}, options());
  ASSERT_TRUE(proc.wait_output("vorn> ", 10s)) << proc.output();
  proc.type("ls\r");
  // A count of 2 means ls's request has reached the fake, so the Ctrl-C interrupts a running
  // command rather than an idle prompt.
  ASSERT_TRUE(lists.wait(2));
  proc.type("\x03");
  ASSERT_TRUE(proc.wait_output("Error: command interrupted", 10s)) << proc.output();
  proc.type("pwd\r");
  ASSERT_TRUE(proc.wait_output("vorn> pwd\r\n/\r\n", 10s)) << proc.output();
  proc.type("exit\r");
  auto r = proc.wait(10s);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  expect_restored(proc.initial_attributes(), r);
}

TEST_F(Shell, SignedOutAsksTheServiceNothing) {
  testing::PtyProcess proc({testing::vorn_binary()}, options(false));
  ASSERT_TRUE(proc.wait_output("vorn> ", 10s)) << proc.output();
  proc.type("exit\r");
  auto r = proc.wait(10s);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("Sign in  login --email <address>"), std::string::npos) << r.output;
  // With no API key, not even the routes set in SetUp are called.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Shell, DeletingAsksFirst) {
  Counter lists;
  fake.route("GET", "/api/computers", [&](const fake::Request&) {
    lists.bump();
    return fake::Reply::json(200, kComputers);
  });
  fake.route("DELETE", "/api/computers/alpha", fake::Reply::json(200, R"({"deleted":"alpha"})"));
  testing::PtyProcess proc({testing::vorn_binary()}, options());
  ASSERT_TRUE(proc.wait_output("vorn> ", 10s)) << proc.output();
  // Start-up's listing is counted first, so reaching 2 later can only be the refresh after the
  // deletion.
  ASSERT_TRUE(lists.wait(1));

  proc.type("rm alpha\r");
  ASSERT_TRUE(proc.wait_output("Confirm rm alpha? [y/N] ", 10s)) << proc.output();
  // A "no" answer prints "cancelled" and sends no DELETE.
  proc.type("no\r");
  ASSERT_TRUE(proc.wait_output("cancelled", 10s)) << proc.output();

  // After "--" there is no command word: nothing is asked, nothing deleted.
  proc.type("-- rm alpha\r");
  proc.type("pwd\r");
  // pwd's echo shows the "-- rm alpha" line has already been handled, so the DELETE count checked
  // next cannot still change because of it.
  ASSERT_TRUE(proc.wait_output("vorn> pwd", 10s)) << proc.output();
  EXPECT_EQ(fake.count("DELETE", "/api/computers/alpha"), 0u);
  EXPECT_EQ(proc.output().find("Confirm -- rm"), std::string::npos);

  proc.type("rm alpha\r");
  // Typed without waiting for the question, so the "yes" is read from the pseudo-terminal's input
  // once the question is asked.
  proc.type("yes\r");
  ASSERT_TRUE(lists.wait(2)) << proc.output();  // the refresh after the deletion
  // Exactly one DELETE: the refused rm and the "--" line added none.
  EXPECT_EQ(fake.count("DELETE", "/api/computers/alpha"), 1u);
  proc.type("exit\r");
  auto r = proc.wait(10s);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
}  // namespace vorn
