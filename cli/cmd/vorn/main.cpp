// The entry: one snapshot of the process, the root context with its signal
// state, the signal watcher, the dispatch, and the exit status.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/vorn/entry.hpp"
#include "internal/app/app.hpp"

int main(int argc, char** argv) {
  vorn::entry::hold_standard_descriptors();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (vorn::app::answers_at_once(args)) {
    // Their output is written unbuffered and they hold nothing to release, so
    // they end without the static destructors: each would fault in a page of
    // code only to run it once.
    int status = vorn::entry::run(args, vorn::app::streams());
    std::_Exit(vorn::entry::process_status(status));
  }
  int status = vorn::entry::run(args, vorn::app::system());
  return vorn::entry::process_status(status);
}
