/*
 * Starts child processes with posix_spawn from an argument vector and an explicit environment.
 * Each standard stream goes to an inherited descriptor, /dev/null or a new pipe, and the child
 * starts with an empty signal mask, default dispositions and nothing open above descriptor 2.
 * Every child gets a shared State and a waiter thread that first sees the end through waitid with
 * WNOWAIT, then sets ended so kill() stops signalling, and only then reaps and publishes the
 * status. wait and wait_for sleep on the condition variable until that status appears. look_path
 * resolves a bare name against PATH.
 */
#include "platform/sys/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/io/io.hpp"

namespace vorn::sys {

// Shared by the Child and its waiter thread through shared_ptr, so it lives until whichever lets
// go last; pipes holds the parent's end per stream, -1 where that stream is no pipe.
struct Child::State {
  pid_t pid = -1;
  std::array<int, 3> pipes{-1, -1, -1};
  std::thread waiter;

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;                 // seen by waitid, not necessarily reaped yet
  std::optional<ExitStatus> result;  // the one slot the waiter fills

  // close_pipe sets a closed slot to -1, so no descriptor is closed twice here.
  ~State() {
    for (int fd : pipes) {
      if (fd >= 0) ::close(fd);
    }
  }
};

namespace {

// Frees descriptors and attribute objects on every way out of spawn.
struct SpawnParts {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ready = false;
  bool attr_ready = false;
  std::vector<int> close_after;  // parent-side copies and the children's pipe ends

  ~SpawnParts() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
    for (int fd : close_after) ::close(fd);
  }
};

// WNOWAIT leaves the child a zombie, so its pid cannot be reused while ended is being set under
// the mutex.
void wait_for_end(const std::shared_ptr<Child::State>& s) {
  siginfo_t info{};
  for (;;) {
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    // Nothing to wait for (reaped elsewhere): the status is unknown.
    info.si_code = 0;
    break;
  }
  // Traced: "exit 7" gives code 7, signal 0; death by SIGTERM gives code -1, signal SIGTERM; an
  // unknown end keeps both defaults.
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    status.signal = info.si_status;
  }
  {
    // From here on kill() leaves the pid alone; only then is it freed.
    std::lock_guard lock(s->mu);
    s->ended = true;
  }
  // The status was already taken from waitid; this call only reaps.
  int ignored = 0;
  while (::waitpid(s->pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(s->mu);
    s->result = status;
  }
  // Wakes wait and wait_for, whose predicates look at result.
  s->cv.notify_all();
}

}  // namespace

// Every early return relies on the SpawnParts and State destructors to close the descriptors
// opened so far.
Result<std::unique_ptr<Child>> Child::spawn(const SpawnOptions& options) {
  const std::string where = "fork/exec " + options.program + ": ";
  if (options.args.empty()) return fail(where + "no arguments");
  auto state = std::make_shared<State>();
  SpawnParts parts;
  if (posix_spawn_file_actions_init(&parts.actions) != 0) return fail(where + io::errno_text(ENOMEM));
  parts.actions_ready = true;
  if (posix_spawnattr_init(&parts.attr) != 0) return fail(where + io::errno_text(ENOMEM));
  parts.attr_ready = true;

  // The loop index is the descriptor number the child will see.
  const Stdio* streams[3] = {&options.in, &options.out, &options.err};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *streams[target];
    int rc = 0;
    switch (s.kind) {
      case Stdio::Kind::inherit: {
        int source = s.fd < 0 ? target : s.fd;
        if (source != target) {
          // A copy above 2, so no earlier dup2 onto 0, 1 or 2 can replace the source.
          int copy = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
          if (copy < 0) return fail(where + io::errno_text(errno));
          parts.close_after.push_back(copy);
          source = copy;
        }
        // dup2 onto itself clears close-on-exec.
        rc = posix_spawn_file_actions_adddup2(&parts.actions, source, target);
        break;
      }
      case Stdio::Kind::null:
        rc = posix_spawn_file_actions_addopen(&parts.actions, target, "/dev/null", O_RDWR, 0);
        break;
      case Stdio::Kind::pipe: {
        int fds[2];
        // Both ends are close-on-exec; the child end reaches the child only through dup2 onto
        // target, whose result lacks the flag. The child reads fds[0] for stdin and writes fds[1]
        // for stdout and stderr.
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail(where + io::errno_text(errno));
        const bool child_reads = target == 0;
        const int child_end = child_reads ? fds[0] : fds[1];
        state->pipes[target] = child_reads ? fds[1] : fds[0];
        parts.close_after.push_back(child_end);
        rc = posix_spawn_file_actions_adddup2(&parts.actions, child_end, target);
        break;
      }
    }
    if (rc != 0) return fail(where + io::errno_text(rc));
  }
  // Added after the dup2 actions, so in the child only 0, 1 and 2 survive.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3); rc != 0) {
    return fail(where + io::errno_text(rc));
  }

  sigset_t none;
  sigset_t every;
  sigemptyset(&none);
  sigfillset(&every);
  // A full default set resets every signal's disposition and the empty mask unblocks all;
  // new_session wins over new_process_group, and setpgroup(0) makes the child's own pid its group
  // id.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (posix_spawnattr_setflags(&parts.attr, flags) != 0 || posix_spawnattr_setsigmask(&parts.attr, &none) != 0 ||
      posix_spawnattr_setsigdefault(&parts.attr, &every) != 0 || posix_spawnattr_setpgroup(&parts.attr, 0) != 0) {
    return fail(where + "cannot set the spawn attributes");
  }

  // These point into the options' strings, which must outlive the posix_spawn call.
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 1);
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(options.env.size() + 1);
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, options.program.c_str(), &parts.actions, &parts.attr, argv.data(), envp.data());
      rc != 0) {
    return fail(where + io::errno_text(rc));
  }
  // Set before the thread starts, since the waiter reads it.
  state->pid = pid;
  try {
    // The lambda holds its own shared_ptr, so a detached waiter keeps the State alive.
    state->waiter = std::thread([state] { wait_for_end(state); });
  } catch (...) {
    // Without a waiter nobody could reap it: stop it and reap it here.
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return fail(where + "cannot start a thread to wait for it");
  }
  return std::unique_ptr<Child>(new Child(std::move(state)));
}

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}

// A set result means the waiter is past its last lock, so join returns at once.
Child::~Child() {
  bool finished = false;
  {
    std::lock_guard lock(state_->mu);
    finished = state_->result.has_value();
  }
  // A finished waiter has only its return left; one still waiting keeps the
  // state alive on its own.
  if (finished) {
    state_->waiter.join();
  } else {
    state_->waiter.detach();
  }
}

pid_t Child::pid() const { return state_->pid; }

int Child::pipe_fd(int stream) const {
  if (stream < 0 || stream > 2) return -1;
  return state_->pipes[static_cast<std::size_t>(stream)];
}

void Child::close_pipe(int stream) {
  if (stream < 0 || stream > 2) return;
  int& fd = state_->pipes[static_cast<std::size_t>(stream)];
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The callback takes and drops the mutex before notifying, so the wake-up cannot fall between this
// thread's predicate check and its sleep.
std::optional<ExitStatus> Child::wait(const Context& ctx) {
  State& s = *state_;
  auto sub = ctx.on_done([&s] {
    { std::lock_guard lock(s.mu); }
    s.cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  // If the context ends first, result is still empty and none is returned.
  s.cv.wait(lock, [&] { return s.result.has_value() || ctx.done(); });
  return s.result;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, limit, [&] { return s.result.has_value(); });
  return s.result;
}

// Holding the mutex keeps ended from changing between the check and the signal; until ended is set
// the pid is still this child's zombie.
void Child::kill(int signo) {
  std::lock_guard lock(state_->mu);
  if (!state_->ended) ::kill(state_->pid, signo);
}

namespace {

// access checks execute permission with the real user and group ids.
bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Traced: PATH ":.:/opt/a:/opt/b/" with "tool" skips the empty entry and ".", then tries
// /opt/a/tool and /opt/b/tool, without doubling the trailing slash.
std::optional<std::string> look_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (executable_file(path)) return path;
    return std::nullopt;
  }
  const char* env_path = std::getenv("PATH");
  std::string_view rest = env_path != nullptr ? std::string_view(env_path) : std::string_view("/usr/bin:/bin");
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace vorn::sys
