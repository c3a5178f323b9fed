#include "internal/command/browser.hpp"

#include <string>
#include <vector>

#include "platform/sys/process.hpp"

extern char** environ;

namespace vorn::command {

namespace {

constexpr std::string_view kScheme = "https://";

// The opener gets the real environment: the desktop's display and session
// variables are what it needs, and the user set them up there.
std::vector<std::string> real_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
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
  // On the search path of the real environment, where the user's desktop put
  // it; never from the current directory.
  auto program = sys::look_path("xdg-open");
  if (!program) return;
  sys::SpawnOptions options;
  options.program = *program;
  options.args = {*program, std::string(url)};
  options.env = real_environment();
  options.in = sys::Stdio::null();
  options.out = sys::Stdio::null();
  options.err = sys::Stdio::null();
  // A Ctrl-C meant for vorn does not reach it.
  options.new_process_group = true;
  // Dropped at once: its waiter goes on alone and reaps the helper whenever it
  // ends, so a slow browser never holds up the command.
  (void)sys::Child::spawn(options);
#endif
}

}  // namespace vorn::command
