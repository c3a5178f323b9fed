#include "cmd/vorn/entry.hpp"

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "internal/processsignal/processsignal.hpp"
#include "platform/net/http.hpp"
#include "platform/sys/signals.hpp"

namespace vorn::entry {

int run(const std::vector<std::string>& args, const app::SystemIO& sys) {
  sys::ignore_sigpipe();
  auto state = std::make_shared<processsignal::State>();
  Context root = processsignal::with_state(Context::background(), state);
  // Nothing to clean up, so a signal may act as its default; a trap and its
  // thread would cost these quick answers a good part of their run.
  if (app::answers_at_once(args)) return app::run(root, args, sys);
  // Nearly every deadline is a request's route time-out; the thread that runs
  // the request can keep it too.
  net::keep_deadlines_on_io_thread();

  // Termination always ends the run; the interrupt only when arguments were given:
  // bare, the account shell owns Ctrl-C as a key at its prompt.
  std::vector<int> trapped = {SIGTERM, SIGHUP};
  if (!args.empty()) trapped.push_back(SIGINT);
  auto trap = sys::SignalTrap::open(trapped);

  std::atomic<int> caught{0};
  std::thread watcher;
  if (trap) {
    watcher = std::thread([&] {
      auto signo = (*trap)->wait(root);
      if (!signo) return;
      // Only the first signal is taken. Once the trap stops, a later one acts
      // as its default, or is absorbed while a console mode or a clean-up is
      // held (sys::SignalHold, processsignal::hold_for_cleanup), so it never
      // changes the status nor cuts the clean-up short.
      (*trap)->stop();
      caught.store(*signo);
      root.cancel(processsignal::cause_error(*signo));
    });
  }

  int status = app::run(root, args, sys);

  root.cancel();
  if (watcher.joinable()) watcher.join();
  if (trap) (*trap)->stop();

  int signo = caught.load();
  if (signo != 0 && !state->cleanup_failed()) return 128 + signo;
  return status;
}

int process_status(int status) {
  if (status != 0 && (status & 0xFF) == 0) return 1;
  return status & 0xFF;
}

}  // namespace vorn::entry
