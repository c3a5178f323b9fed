#include "cmd/vorn/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>

#include "internal/processsignal/processsignal.hpp"
#include "platform/io/io.hpp"
#include "platform/net/http.hpp"
#include "platform/sys/signals.hpp"

namespace vorn::entry {

namespace {

// Who has the trap's signal: the I/O thread, which takes the first one while
// the command runs, or the end of the run, which takes one that came too late
// for it. Only the one that moves the state from kWatching touches the trap.
enum : int { kWatching, kTaking, kTaken, kClosed };

struct Watch {
  std::atomic<int> state{kWatching};
  std::atomic<int> caught{0};
};

}  // namespace

void hold_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Left without a stand-in when there is none to be had; inherited by a
    // child on purpose, so it meets the same unusable stream.
    int held = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (held < 0) return;
    if (held != fd) {
      const int placed = ::dup2(held, fd);
      ::close(held);
      if (placed != fd) return;
    }
  }
}

int run(const std::vector<std::string>& args, const app::SystemIO& sys) {
  sys::ignore_sigpipe();
  auto state = std::make_shared<processsignal::State>();
  Context root = processsignal::with_state(Context::background(), state);
  // Nothing to clean up, so a signal may act as its default; a trap and its
  // watch would cost these quick answers a good part of their run.
  if (app::answers_at_once(args)) return app::run(root, args, sys);
  // Nearly every deadline is a request's route time-out; the thread that runs
  // the request can keep it too.
  net::keep_deadlines_on_io_thread();
  // A signal must end a run that is stuck writing to a pipe nobody reads.
  for (io::Writer* w : {sys.out, sys.err}) {
    if (auto* fd = dynamic_cast<io::FdWriter*>(w)) fd->end_writes_with(root);
  }

  // Termination always ends the run; the interrupt only when arguments were given:
  // bare, the account shell owns Ctrl-C as a key at its prompt.
  std::vector<int> trapped = {SIGTERM, SIGHUP};
  if (!args.empty()) trapped.push_back(SIGINT);
  auto trap = sys::SignalTrap::open(trapped);

  // The trap is watched from the I/O thread, which runs every request and
  // deadline anyway: a command that makes a request starts one thread, not
  // two, and the end of a run waits for no thread to wake and leave.
  auto watch = std::make_shared<Watch>();
  net::ReadableWatch watching;
  if (trap) {
    sys::SignalTrap* t = trap->get();
    auto started = net::ReadableWatch::start(t->fd(), [watch, t, root]() -> bool {
      int expected = kWatching;
      if (!watch->state.compare_exchange_strong(expected, kTaking)) return false;
      auto signo = t->take();
      if (!signo) {
        watch->state.store(kWatching);
        watch->state.notify_all();
        return true;
      }
      // Only the first signal is taken. Once the trap stops, a later one acts
      // as its default, or is absorbed while a console mode or a clean-up is
      // held (sys::SignalHold, processsignal::hold_for_cleanup), so it never
      // changes the status nor cuts the clean-up short.
      // Taken even should the cancellation fail, or the end of the run would
      // wait for it for ever.
      struct Taken {
        Watch& w;
        ~Taken() {
          w.state.store(kTaken);
          w.state.notify_all();
        }
      } taken{*watch};
      t->stop();
      watch->caught.store(*signo);
      root.cancel(processsignal::cause_error(*signo));
      return false;
    });
    if (started) {
      watching = std::move(*started);
    } else {
      trap->reset();  // unwatched, the signals keep their default actions
    }
  }

  int status = app::run(root, args, sys);

  root.cancel();
  if (trap && *trap) {
    for (;;) {
      int seen = kWatching;
      if (watch->state.compare_exchange_strong(seen, kClosed)) {
        // A signal that arrived as the command ended still counts.
        if (auto signo = (*trap)->take()) watch->caught.store(*signo);
        break;
      }
      if (seen != kTaking) break;
      watch->state.wait(kTaking);
    }
    watching.stop();
    (*trap)->stop();
  }

  int signo = watch->caught.load();
  if (signo != 0 && !state->cleanup_failed()) return 128 + signo;
  return status;
}

int process_status(int status) {
  if (status != 0 && (status & 0xFF) == 0) return 1;
  return status & 0xFF;
}

}  // namespace vorn::entry
