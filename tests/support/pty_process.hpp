// Runs a program on a pseudo-terminal of its own for end-to-end tests of console
// behaviour. The child gets the terminal as its controlling terminal and as its
// standard streams; the test types into the other side, reads everything the
// child wrote there, and looks at the terminal's attributes and size.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::testing {

struct PtyOptions {
  std::map<std::string, std::string> env;  // the whole environment of the child
  unsigned short columns = 80;
  unsigned short rows = 24;
  // Standard output goes to a pipe instead of the terminal.
  bool stdout_to_pipe = false;
};

struct PtyResult {
  int status = -1;         // exit status, or -1 when killed
  int signal = 0;          // the signal that killed it, 0 otherwise
  bool timed_out = false;  // killed by wait() because it did not end in time
  std::string output;      // everything the child wrote to the terminal
  std::string out;         // standard output, with stdout_to_pipe
  termios attributes{};    // the terminal's attributes once the child had ended
};

class PtyProcess {
 public:
  // Starts the child at once; throws std::runtime_error when it cannot.
  explicit PtyProcess(const std::vector<std::string>& argv, const PtyOptions& options = {});
  // A child still running is killed and reaped.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // The terminal side stays open here until wait(), so its attributes and size
  // can be read and changed as the child's own console.
  termios attributes() const;
  // The attributes the terminal had before the child started.
  const termios& initial_attributes() const { return initial_; }
  // A size change, as a terminal window sends it (the child gets SIGWINCH).
  void resize(unsigned short columns, unsigned short rows) const;
  void type(std::string_view keys) const;
  void signal(int signo) const;
  // Suspends the terminal's output as flow control does (TCOOFF): the child's
  // next write to the terminal blocks until release_output().
  void hold_output() const;
  void release_output() const;

  // What the child has written to the terminal so far.
  std::string output() const;
  // Blocks until the output contains `text`, or the timeout passes.
  bool wait_output(std::string_view text, std::chrono::milliseconds timeout) const;

  // Waits for the child to end, killing it when the timeout passes first, and
  // collects all it wrote. Call once; afterwards only output() is meaningful.
  PtyResult wait(std::chrono::milliseconds timeout);

 private:
  void read_all();
  void stop_reader();

  pid_t pid_ = -1;
  int master_ = -1;
  int terminal_ = -1;
  int out_pipe_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread reader_;
  termios initial_{};

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string output_;
  std::string out_;
  bool reader_done_ = false;
};

}  // namespace vorn::testing
