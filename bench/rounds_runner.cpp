// rounds_runner: the timing loop of the benches that set vorn beside a peer
// (curl, jq, tar, `true`), in C++ so that nothing between two runs costs more
// than a spawn and a wait.
//
//   rounds_runner [--warmup N] [--inherit-env] <rounds> <label> [options] [NAME=value...] <argv...> [-- <label> ...]...
//
// Every round runs each command once, in a fresh random order, so a machine
// whose speed drifts (a shared, busy one) slows every command alike, and each
// command is compared with its peers run by run: for every round the ratio of
// its time to each peer's in the same round, of which the median, the
// quartiles and the range over the rounds are printed. A spread of the
// per-round ratios is what a figure taken from one noisy run lacks.
//
// Options of a command, before its program:
//   --status N      the exit status each run must have (default 0)
//   --vs LABEL      a peer: the command it is set against (repeatable)
//   --mib X         the MiB one run moves, to print its throughput
//   --before CMD    a shell command run before each run, not timed
//   --after CMD     a shell command run after each run, not timed
// Each run gets the same small environment (or, with --inherit-env, the
// runner's own), plus the NAME=value words given before its program, and
// /dev/null for its three standard streams (a "--" of the program's own is
// written "\--", since "--" ends the command); the --before and --after commands
// keep the runner's standard error. A run that does not exit with its status
// ends the measure, so a command that fails for another reason than the one
// measured is not timed. Each command is first run --warmup times (default
// 20), in the same interleaved order, untimed.
//
// Printed for each command: the medians of its wall time, CPU time (user and
// system, its children's included, so a pipeline's whole), peak memory (the
// largest process of the run; the largest of all runs too), context switches
// and minor page faults; then one line per peer with the per-round ratios of
// the wall and CPU times.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double ms = 0;
  double cpu_ms = 0;
  long peak_kib = 0;
  long switches = 0;
  long faults = 0;
};

struct Command {
  std::string label;
  int status = 0;
  std::vector<std::string> peers;  // labels, resolved into peer_index
  std::vector<size_t> peer_index;
  double mib = 0;
  std::string before;
  std::string after;
  std::vector<std::string> env;  // beside the common environment
  std::vector<std::string> argv;
  std::vector<Sample> samples;   // one per round, in round order
};

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; }

std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> out;
  for (const auto& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawns and waits; the exit status, with the child's usage in `usage`.
int spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const posix_spawn_file_actions_t* actions, rusage& usage) {
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = 0;
  if (int e = posix_spawn(&pid, args[0], actions, nullptr, args.data(), envp.data()); e != 0) {
    std::fprintf(stderr, "%s: %s\n", args[0], std::strerror(e));
    std::exit(1);
  }
  int status = 0;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      std::exit(1);
    }
  }
  return status;
}

struct Spawner {
  std::vector<std::string> common;  // the environment every run starts from
  posix_spawn_file_actions_t quiet;  // /dev/null for the three streams
  posix_spawn_file_actions_t hooks;  // /dev/null for input and output, standard error kept

  std::vector<std::string> env_of(const Command& c) const {
    std::vector<std::string> env = common;
    env.insert(env.end(), c.env.begin(), c.env.end());
    return env;
  }

  void hook(const Command& c, const std::string& script, const char* which) const {
    if (script.empty()) return;
    rusage usage{};
    int status = spawn_and_wait({"/bin/sh", "-c", script}, env_of(c), &hooks, usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s: the %s command failed (wait status %d)\n", c.label.c_str(), which, status);
      std::exit(1);
    }
  }

  Sample run(const Command& c) const {
    hook(c, c.before, "--before");
    rusage usage{};
    auto env = env_of(c);
    double start = now_ms();
    int status = spawn_and_wait(c.argv, env, &quiet, usage);
    double elapsed = now_ms() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != c.status) {
      std::fprintf(stderr, "%s did not exit %d (wait status %d)\n", c.label.c_str(), c.status, status);
      std::exit(1);
    }
    hook(c, c.after, "--after");
    return {elapsed, ms_of(usage.ru_utime) + ms_of(usage.ru_stime), usage.ru_maxrss, usage.ru_nvcsw + usage.ru_nivcsw,
            usage.ru_minflt};
  }
};

// The q-quantile, interpolated between the two nearest ranks.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  double at = q * static_cast<double>(v.size() - 1);
  size_t below = static_cast<size_t>(std::floor(at));
  size_t above = std::min(below + 1, v.size() - 1);
  return v[below] + (v[above] - v[below]) * (at - static_cast<double>(below));
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

template <typename F>
std::vector<double> each(const std::vector<Sample>& samples, F f) {
  std::vector<double> out;
  for (const auto& s : samples) out.push_back(static_cast<double>(f(s)));
  return out;
}

std::string spread(const std::vector<double>& ratios) {
  char text[96];
  std::snprintf(text, sizeof text, "%5.2f× [%.2f–%.2f] (%.2f–%.2f)", median(ratios), quantile(ratios, 0.25),
                quantile(ratios, 0.75), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  return text;
}

int usage_error(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--warmup N] [--inherit-env] <rounds> <label> [--status N] [--vs LABEL]... [--mib X] "
               "[--before CMD] [--after CMD] [NAME=value...] <argv...> [-- <label> ...]...\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int warmup = 20;
  bool inherit_env = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--warmup") == 0 && i + 1 < argc) {
      warmup = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--inherit-env") == 0) {
      inherit_env = true;
    } else {
      return usage_error(argv[0]);
    }
  }
  if (argc - i < 3) return usage_error(argv[0]);
  int rounds = std::atoi(argv[i++]);
  if (rounds < 1 || warmup < 0) {
    std::fprintf(stderr, "rounds must be a positive number, warm-ups not negative\n");
    return 2;
  }
  std::vector<Command> commands;
  while (i < argc) {
    Command c;
    c.label = argv[i++];
    for (;;) {
      std::string option = i < argc ? argv[i] : "";
      if (i + 1 >= argc || !option.starts_with("--")) break;
      std::string value = argv[i + 1];
      if (option == "--status") {
        c.status = std::atoi(value.c_str());
      } else if (option == "--vs") {
        c.peers.push_back(value);
      } else if (option == "--mib") {
        c.mib = std::atof(value.c_str());
      } else if (option == "--before") {
        c.before = value;
      } else if (option == "--after") {
        c.after = value;
      } else {
        break;
      }
      i += 2;
    }
    while (i < argc && std::strchr(argv[i], '=') != nullptr && argv[i][0] != '/') c.env.emplace_back(argv[i++]);
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
      c.argv.emplace_back(std::strcmp(argv[i], "\\--") == 0 ? "--" : argv[i]);
    }
    if (i < argc) ++i;
    if (c.argv.empty()) {
      std::fprintf(stderr, "%s: no program\n", c.label.c_str());
      return 2;
    }
    commands.push_back(std::move(c));
  }
  for (size_t n = 0; n < commands.size(); ++n) {
    auto& c = commands[n];
    for (const auto& p : c.peers) {
      auto found = std::find_if(commands.begin(), commands.end(), [&](const Command& o) { return o.label == p; });
      if (found == commands.end() || found - commands.begin() == static_cast<long>(n)) {
        std::fprintf(stderr, "%s: no other command is labelled \"%s\"\n", c.label.c_str(), p.c_str());
        return 2;
      }
      c.peer_index.push_back(static_cast<size_t>(found - commands.begin()));
    }
  }

  Spawner spawner;
  if (inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) spawner.common.emplace_back(*e);
  } else {
    // A fixed, empty-ish environment: no configuration or colour settings of
    // the person running it change what the programs do at start.
    const char* tmp = std::getenv("TMPDIR");
    spawner.common = {"PATH=/usr/bin:/bin", std::string("HOME=") + (tmp != nullptr ? tmp : "/tmp"), "LANG=C.UTF-8"};
  }
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    std::perror("/dev/null");
    return 1;
  }
  posix_spawn_file_actions_init(&spawner.quiet);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&spawner.quiet, null, fd);
  posix_spawn_file_actions_init(&spawner.hooks);
  for (int fd = 0; fd < 2; ++fd) posix_spawn_file_actions_adddup2(&spawner.hooks, null, fd);

  std::vector<size_t> order(commands.size());
  for (size_t n = 0; n < order.size(); ++n) order[n] = n;
  std::mt19937 rng(std::random_device{}());
  for (int r = 0; r < warmup + rounds; ++r) {
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t n : order) {
      Sample s = spawner.run(commands[n]);
      if (r >= warmup) commands[n].samples.push_back(s);
    }
  }

  std::printf("%d interleaved rounds after %d warm-up; medians, and per-round ratios to each peer as "
              "median [quartiles] (range)\n",
              rounds, warmup);
  for (const auto& c : commands) {
    double ms = median(each(c.samples, [](const Sample& s) { return s.ms; }));
    auto peaks = each(c.samples, [](const Sample& s) { return s.peak_kib; });
    std::printf("%-36s %9.3f ms  CPU %9.3f ms  peak %6.1f MiB (max %.1f)  %6.0f switches  %6.0f faults", c.label.c_str(),
                ms, median(each(c.samples, [](const Sample& s) { return s.cpu_ms; })), median(peaks) / 1024,
                *std::max_element(peaks.begin(), peaks.end()) / 1024,
                median(each(c.samples, [](const Sample& s) { return s.switches; })),
                median(each(c.samples, [](const Sample& s) { return s.faults; })));
    if (c.mib > 0) std::printf("  %.0f MB/s", c.mib * 1.048576 * 1e3 / ms);
    std::printf("\n");
    for (size_t p : c.peer_index) {
      const auto& peer = commands[p];
      std::vector<double> wall, cpu;
      for (size_t r = 0; r < c.samples.size(); ++r) {
        wall.push_back(c.samples[r].ms / peer.samples[r].ms);
        cpu.push_back(c.samples[r].cpu_ms / std::max(peer.samples[r].cpu_ms, 1.0));
      }
      std::printf("  vs %-32s wall %s", peer.label.c_str(), spread(wall).c_str());
      // Against a peer that uses next to no CPU (`true`) the ratio is the clock's noise.
      if (median(each(peer.samples, [](const Sample& s) { return s.cpu_ms; })) >= 5) {
        std::printf("  CPU %s", spread(cpu).c_str());
      }
      std::printf("\n");
    }
  }
  return 0;
}
