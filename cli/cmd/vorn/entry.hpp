// The entry's own logic, apart from main() so it can be tested in-process.
#pragma once

#include <string>
#include <vector>

#include "internal/app/app.hpp"

namespace vorn::entry {

// Gives each of descriptors 0, 1 and 2 that the process started without a
// stand-in, so that no descriptor opened later (a socket, a file, our own
// description of a pipe) takes a standard stream's number and receives what
// is written to that stream, or is read as its input. The stand-in is
// /dev/null opened the other way round (standard input for writing, the
// outputs for reading): the stream stays as unusable as a closed one, its
// reads and writes fail with "bad file descriptor", and so for any child that
// inherits it. Call first thing in main, before anything opens a descriptor.
void hold_standard_descriptors();

// Traps signals, runs the dispatch under the root context and turns a caught
// signal into 128 plus its number (unless a command marked its clean-up failed).
int run(const std::vector<std::string>& args, const app::SystemIO& sys);

// The status the operating system keeps: the low byte, except that a status
// whose low byte is 0 but which is not 0 itself (a remote 256) is not success.
int process_status(int status);

}  // namespace vorn::entry
