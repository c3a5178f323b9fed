// startup_runner: the timing loop of bench/startup.sh, in C++ so that nothing
// between two runs costs more than a spawn and a wait.
//
//   startup_runner <rounds> <label> [--status N] [NAME=value...] <argv...> [-- <label> ...]...
//
// The first command is the baseline. Every round runs each command once, in a
// fresh random order, so a machine whose speed drifts slows every command
// alike. Each run gets the same small environment, plus the NAME=value words
// given before its program, and /dev/null for its three standard streams; a
// run that does not exit with its status (0 unless --status says otherwise)
// ends the measure, so a command that fails for another reason than the one
// measured is not timed. Prints the median time of each command, its ratio to
// the baseline's and the median of its minor page faults.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Command {
  std::string label;
  int status = 0;
  std::vector<std::string> env;  // beside the common environment
  std::vector<std::string> argv;
  std::vector<double> ms;
  std::vector<long> faults;
};

struct Sample {
  double ms;
  long faults;
};

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Sample run(const Command& c, posix_spawn_file_actions_t* actions, const std::vector<std::string>& common) {
  std::vector<char*> argv;
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : common) envp.push_back(const_cast<char*>(e.c_str()));
  for (const auto& e : c.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  double start = now_ms();
  pid_t pid = 0;
  if (int e = posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), envp.data()); e != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(e));
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      std::exit(1);
    }
  }
  double elapsed = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != c.status) {
    std::fprintf(stderr, "%s did not exit %d (wait status %d)\n", c.label.c_str(), c.status, status);
    std::exit(1);
  }
  return {elapsed, usage.ru_minflt};
}

template <typename T>
double median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? static_cast<double>(v[n / 2]) : (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <rounds> <label> [--status N] [NAME=value...] <argv...> [-- <label> ...]...\n",
                 argv[0]);
    return 2;
  }
  int rounds = std::atoi(argv[1]);
  if (rounds < 1) {
    std::fprintf(stderr, "rounds must be a positive number\n");
    return 2;
  }
  std::vector<Command> commands;
  for (int i = 2; i < argc;) {
    Command c;
    c.label = argv[i++];
    if (i + 1 < argc && std::strcmp(argv[i], "--status") == 0) {
      c.status = std::atoi(argv[i + 1]);
      i += 2;
    }
    while (i < argc && std::strchr(argv[i], '=') != nullptr && argv[i][0] != '/') c.env.emplace_back(argv[i++]);
    while (i < argc && std::strcmp(argv[i], "--") != 0) c.argv.emplace_back(argv[i++]);
    if (i < argc) ++i;
    if (c.argv.empty()) {
      std::fprintf(stderr, "%s: no program\n", c.label.c_str());
      return 2;
    }
    commands.push_back(std::move(c));
  }

  // A fixed, empty-ish environment: no configuration or colour settings of the
  // person running it change what the programs do at start.
  const char* tmp = std::getenv("TMPDIR");
  const std::vector<std::string> envp = {"PATH=/usr/bin:/bin", std::string("HOME=") + (tmp != nullptr ? tmp : "/tmp"),
                                         "LANG=C.UTF-8"};

  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    std::perror("/dev/null");
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, null, fd);

  // Warms the page cache and the CPU's frequency.
  for (int i = 0; i < 20; ++i) {
    for (const auto& c : commands) run(c, &actions, envp);
  }
  std::vector<size_t> order(commands.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(std::random_device{}());
  for (int r = 0; r < rounds; ++r) {
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      Sample s = run(commands[i], &actions, envp);
      commands[i].ms.push_back(s.ms);
      commands[i].faults.push_back(s.faults);
    }
  }

  double base = median(commands[0].ms);
  std::printf("%d interleaved rounds, medians\n", rounds);
  for (const auto& c : commands) {
    double m = median(c.ms);
    std::printf("%-30s %7.3f ms  %5.2f× %s  %5.0f page faults\n", c.label.c_str(), m, m / base,
                commands[0].label.c_str(), median(c.faults));
  }
  return 0;
}
