// Runs the built vorn binary as a child process for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {

struct ProcessResult {
  int status = -1;       // exit status, or -1 when killed
  int signal = 0;        // the signal that killed it, 0 otherwise
  bool hung = false;     // it outlived the wait and was killed
  std::string out, err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string input;                       // written to standard input, then closed
  bool close_stdout_early = false;         // standard output is a pipe nobody reads
};

// An argument list and an environment in the form exec wants, built before a
// fork (after it, a child of a threaded process may only make async-signal-safe
// calls). The pointers stay valid while this lives and is not moved.
struct ExecVectors {
  ExecVectors(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
  std::vector<std::string> env_text;
  std::vector<char*> args, envp;
};

// The binary under test: $VORN_BIN.
std::string vorn_binary();

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child left running while the test acts on it (signals, locks, pipes): its
// standard output and error go to files in `dir` (standard output to a copy of
// `stdout_fd` instead when that is not negative), its standard input is a copy
// of `stdin_fd`, or /dev/null when that is negative. Its end is waited for on a
// pidfd, so nothing polls. A child still running when this goes is killed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& dir, int stdin_fd = -1, int stdout_fd = -1);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  void signal(int signo) const;
  // Waits up to `limit` for the end; one that outlives it is killed (`hung`).
  // Reaps the child: call once.
  ProcessResult finish(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string out() const;  // what it has written so far
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  std::string out_path_, err_path_;
};

// Waits until the reader at the other end of a pipe has taken every byte in it
// (`read_fd` is the test's own copy of the read end); false when `limit` passed.
bool wait_pipe_drained(int read_fd, std::chrono::milliseconds limit);

// A loopback port nothing listens on now, taken from below the range the
// kernel hands out for port 0, so no listener that lets the system choose
// (an agent's control port, another test's server) can take it between this
// call and its use. Successive calls give different ports.
int unused_port();

// A fresh directory under $VORN_TEST_TMP (or /tmp), removed by the caller's TempDir.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vorn::testing
