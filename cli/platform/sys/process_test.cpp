#include "platform/sys/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vorn::sys {
namespace {

using namespace std::chrono_literals;

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

SpawnOptions shell(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"sh", "-c", std::move(script)};
  o.env = {"PATH=/usr/bin:/bin"};
  o.in = Stdio::null();
  o.out = Stdio::pipe();
  o.err = Stdio::null();
  return o;
}

// What vorn does to itself (SIGPIPE ignored, signals blocked on some threads,
// descriptors open without close-on-exec) must not reach what it starts.
TEST(Child, StartsWithDefaultSignalsAnEmptyMaskOnlyItsStandardStreamsAndTheGivenEnvironment) {
  struct sigaction old_pipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // no close-on-exec

  // The masks are read by the shell's own builtins: while it forks a command
  // the shell blocks every signal for a moment, so a command reading them
  // could see that instead of what the shell started with.
  auto o = shell("while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$k\" \"$v\";; esac; "
                 "done < /proc/$$/status; ls -m /proc/$$/fd; "
                 "printf '%s|' \"$1\" \"$2\"; echo; env | sort | tr '\\n' ' '");
  o.args.push_back("zero");
  o.args.push_back("one word");
  o.args.push_back("it's");
  o.env = {"B=2", "A=x=y", "PATH=/usr/bin:/bin"};
  auto child = Child::spawn(o);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  std::string out = read_to_end((*child)->pipe_fd(1));
  auto status = (*child)->wait(Context::background());
  ::close(leaked[0]);
  ::close(leaked[1]);

  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  // Apart from the C library's two internal signals (32 and 33), which a new
  // program's own C library takes over, nothing stays ignored: SIGPIPE included.
  auto ignored_at = out.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos) << out;
  const unsigned long long ignored = std::stoull(out.substr(ignored_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << out;
  // Listed by a simple command: in a pipeline the shell itself would briefly
  // hold the pipe's ends.
  EXPECT_NE(out.find("\n0, 1, 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\none word|it's|\n"), std::string::npos) << out;
  // env itself adds nothing but what it was given (and sh's PWD/OLDPWD-free -c run).
  EXPECT_NE(out.find("A=x=y B=2 "), std::string::npos) << out;
}

TEST(Child, ReportsExitStatusesAndSignals) {
  struct Case {
    std::string script;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 7", 7, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(shell(c.script));
    ASSERT_TRUE(child.has_value()) << child.error().text();
    auto status = (*child)->wait(Context::background());
    ASSERT_TRUE(status.has_value()) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
  }
}

TEST(Child, AProgramThatCannotStartIsAnError) {
  auto o = shell("");
  o.program = "/nonexistent/vorn-program";
  auto child = Child::spawn(o);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().text(), "fork/exec /nonexistent/vorn-program: no such file or directory");
}

TEST(Child, AWaitEndsWithItsContextAndAKillEndsTheChild) {
  auto child = Child::spawn(shell("exec sleep 600"));
  ASSERT_TRUE(child.has_value()) << child.error().text();
  Context ctx = Context::background().with_cancel();
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_FALSE((*child)->wait(ctx).has_value());
  canceller.join();
  EXPECT_FALSE((*child)->wait_for(1ms).has_value());

  (*child)->kill(SIGKILL);
  auto status = (*child)->wait(Context::background());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  (*child)->kill(SIGKILL);  // ended: nothing is sent any more
}

TEST(Child, PipesStandardInputAndTheOtherStreamsInheritDescriptors) {
  char path[] = "/tmp/vorn-process-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  SpawnOptions o = shell("cat; echo to-err >&2");
  o.in = Stdio::pipe();
  o.out = Stdio::inherit(file);
  o.err = Stdio::inherit(file);
  auto child = Child::spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  ASSERT_EQ(::write((*child)->pipe_fd(0), "typed\n", 6), 6);
  EXPECT_EQ((*child)->pipe_fd(1), -1);
  (*child)->close_pipe(0);  // cat sees the end of its input
  EXPECT_EQ((*child)->pipe_fd(0), -1);
  auto status = (*child)->wait(Context::background());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  ::lseek(file, 0, SEEK_SET);
  EXPECT_EQ(read_to_end(file), "typed\nto-err\n");
  ::close(file);
  ::unlink(path);
}

// /proc/<pid>/stat after the name: state, ppid, pgrp, session, tty_nr.
TEST(Child, ANewSessionLeadsItselfWithoutAControllingTerminal) {
  SpawnOptions o = shell("exec cat /proc/self/stat");
  o.new_session = true;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  std::string stat = read_to_end((*child)->pipe_fd(1));
  ASSERT_TRUE((*child)->wait(Context::background()).has_value());
  auto close_paren = stat.rfind(')');
  ASSERT_NE(close_paren, std::string::npos) << stat;
  std::istringstream fields(stat.substr(close_paren + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(session, (*child)->pid());
  EXPECT_EQ(pgrp, (*child)->pid());
  EXPECT_EQ(tty, 0);
}

TEST(LookPath, FindsExecutablesOnAbsoluteEntriesOnly) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/vorn-path-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  auto make = [](const fs::path& p, bool exec) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), exec ? 0755 : 0644);
  };
  make(dir / "a" / "tool", false);
  make(dir / "b" / "tool", true);
  make(dir / "b" / "other", true);
  fs::create_directories(dir / "a" / "dirtool");

  const char* saved = std::getenv("PATH");
  const std::string saved_path = saved ? saved : "";
  ASSERT_EQ(::chdir((dir / "b").c_str()), 0);
  ::setenv("PATH", (":.:b:" + (dir / "a").string() + ":" + (dir / "b").string() + "/").c_str(), 1);
  EXPECT_EQ(look_path("tool"), (dir / "b" / "tool").string());
  EXPECT_EQ(look_path("dirtool"), std::nullopt);
  EXPECT_EQ(look_path("missing"), std::nullopt);
  EXPECT_EQ(look_path(""), std::nullopt);
  EXPECT_EQ(look_path((dir / "b" / "other").string()), (dir / "b" / "other").string());
  EXPECT_EQ(look_path((dir / "a" / "tool").string()), std::nullopt);
  ::setenv("PATH", (dir / "a").c_str(), 1);
  EXPECT_EQ(look_path("other"), std::nullopt);  // "." is never searched, even as the current directory
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_EQ(::chdir("/"), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::sys
