#include "internal/command/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace vorn::command {

namespace {

constexpr std::string_view kScheme = "https://";

// The opener on the executable search path of the real process environment,
// which is where the user's desktop set it up. Relative entries are skipped: a
// browser helper is never taken from the current directory.
std::string find_opener(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Starts the program with the URL as its one argument, its standard streams on
// /dev/null, in a process group of its own (a Ctrl-C meant for vorn does not
// reach it) and with default signal handling; returns its pid or -1.
pid_t spawn(const std::string& program, const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that vorn holds (a terminal, sockets) are none of its business.
  ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
#endif
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  ready = ready && posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
          posix_spawnattr_setpgroup(&attr, 0) == 0 && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr, &defaults) == 0;
  pid_t pid = -1;
  if (ready) {
    std::string arg0 = program;
    std::string arg1 = url;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ) != 0) pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

bool browser_url_allowed(std::string_view url) {
  if (!url.starts_with(kScheme)) return false;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  auto rest = url.substr(kScheme.size());
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  auto host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  return !host.empty() && host.front() != ':';
}

void open_browser(std::string_view url) {
  if (!browser_url_allowed(url)) return;
#ifdef _WIN32
  // Windows hands the address to "rundll32.exe url.dll,FileProtocolHandler <url>",
  // found on the search path, with no console streams and a waiter for the
  // process; the Windows build is not made yet, so nothing opens there.
  return;
#else
  std::string program = find_opener("xdg-open");
  if (program.empty()) return;
  pid_t pid = spawn(program, std::string(url));
  if (pid < 0) return;
  try {
    // The waiter only reaps the helper; detached, so a slow browser never holds
    // up the command. At exit the helper, if still running, is reparented and
    // reaped by the system.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread, collect it now if it already ended; otherwise it stays
    // until vorn exits, which is the lesser harm than blocking here.
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
  }
#endif
}

}  // namespace vorn::command
