// The top-level dispatch: the one place where a command line becomes an exit status.
#pragma once

#include <string>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/io/io.hpp"

namespace vorn::app {

// The process snapshot handed to the dispatch. The streams are borrowed.
struct SystemIO {
  io::Reader* in = nullptr;
  io::Writer* out = nullptr;
  io::Writer* err = nullptr;
  bool input_tty = false;
  bool output_tty = false;
  bool error_tty = false;
  Env env;
};

// The real process: standard streams, their console flags and the environment.
SystemIO system();
// The standard streams alone, without console flags or environment: all that
// the requests answers_at_once() names read.
SystemIO streams();

// The requests that run() answers before it builds the command tree, reading
// nothing and changing nothing, so a signal finds nothing to clean up: `--check`
// and `--version` alone, and completion. Scripts and shells call them in loops.
bool answers_at_once(const std::vector<std::string>& args);

// Runs one command line (without the program name) and returns its exit status.
int run(const Context& ctx, const std::vector<std::string>& args, const SystemIO& sys);

}  // namespace vorn::app
