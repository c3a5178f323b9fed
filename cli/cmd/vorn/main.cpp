// The entry: one snapshot of the process, the root context with its signal
// state, the signal watcher, the dispatch, and the exit status.
#include <string>
#include <vector>

#include "cmd/vorn/entry.hpp"
#include "internal/app/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = vorn::entry::run(args, vorn::app::system());
  return vorn::entry::process_status(status);
}
