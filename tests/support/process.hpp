// Runs the built vorn binary as a child process for end-to-end tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {

struct ProcessResult {
  int status = -1;       // exit status, or -1 when killed
  int signal = 0;        // the signal that killed it, 0 otherwise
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
