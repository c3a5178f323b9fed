// The entry's own logic, apart from main() so it can be tested in-process.
#pragma once

#include <string>
#include <vector>

#include "internal/app/app.hpp"

namespace vorn::entry {

// Traps signals, runs the dispatch under the root context and turns a caught
// signal into 128 plus its number (unless a command marked its clean-up failed).
int run(const std::vector<std::string>& args, const app::SystemIO& sys);

// The status the operating system keeps: the low byte, except that a status
// whose low byte is 0 but which is not 0 itself (a remote 256) is not success.
int process_status(int status);

}  // namespace vorn::entry
