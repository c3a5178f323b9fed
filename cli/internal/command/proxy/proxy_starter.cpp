#include "internal/command/proxy/proxy_starter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "internal/command/ssh/ssh_command.hpp"
#include "internal/output/output.hpp"
#include "platform/io/base64.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"
#include "platform/sys/files.hpp"
#include "platform/sys/process.hpp"

namespace vorn::command {

namespace {

constexpr std::size_t kTokenBytes = 24;  // 32 characters of URL-safe base64

constexpr std::array<std::string_view, 16> kAgentEnvironment = {
    "ALL_PROXY",     "APPDATA",       "HOME",    "HTTP_PROXY",      "HTTPS_PROXY", "NO_PROXY",
    "SSL_CERT_DIR",  "SSL_CERT_FILE", "SYSTEMROOT", "SystemRoot",   "WINDIR",      "XDG_CONFIG_HOME",
    "all_proxy",     "http_proxy",    "https_proxy", "no_proxy",
};

vorn::Error api_failure(std::string message) {
  return output::make_error(std::move(message), output::code::kAPIError, 1);
}

vorn::Error already_used(int port) {
  return output::make_error("local port " + std::to_string(port) + " is already used by a Vorn Computers proxy",
                            output::code::kInvalidArguments, 2);
}

vorn::Error unreachable(int port) {
  return api_failure("proxy on localhost:" + std::to_string(port) +
                     " could not be reached; its recovery state was retained");
}

Result<std::string> control_token() {
  std::array<char, kTokenBytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("random source failed: " + io::errno_text(errno));
    got += static_cast<std::size_t>(n);
  }
  return io::base64url_encode(std::string_view(bytes.data(), bytes.size()));
}

// The startup line, written without ever blocking past the context or the
// readiness deadline: an agent that stopped reading (its bound reached, or it
// died) must not hold the starter.
Status write_startup(const Context& ctx, int fd, std::string_view line, Context::Clock::time_point until) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail("proxy agent startup: " + io::errno_text(errno));
  }
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail("proxy agent startup: " + io::errno_text(errno));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Context::Clock::now());
    if (left.count() <= 0) return fail(output::make_error("proxy agent did not become ready", output::code::kTimeout, 1));
    std::array<pollfd, 2> fds{{{fd, POLLOUT, 0}, {ctx.done_fd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
      return fail("proxy agent startup: " + io::errno_text(errno));
    }
    if (ctx.done()) return fail(*ctx.err());
  }
  return ok();
}

Result<std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running executable: " + ec.message());
  return path.string();
}

}  // namespace

std::vector<std::string> proxy_agent_environment(const Env& env) {
  std::vector<std::string> out;
  for (auto name : kAgentEnvironment) {
    if (auto it = env.find(name); it != env.end()) out.push_back(std::string(name) + "=" + it->second);
  }
  return out;
}

std::vector<std::string> proxy_agent_arguments(const std::string& directory, std::string_view base_url,
                                               const std::string& computer, int local_port, int remote_port) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return {"_proxy_agent", "--", directory, std::string(base_url), computer, std::to_string(local_port),
          std::to_string(remote_port)};
}

Result<ProxyStatus> start_persistent_proxy(const Context& ctx, const Dependencies& deps, std::string_view base_url,
                                           const std::string& directory, const std::string& computer,
                                           int local_port, int remote_port, const ProxyStartOptions& options) {
  const ProxyTimings& timings = options.timings;
  // The agent runs elsewhere than here one day (a later `cd` changes nothing for
  // it, but a relative XDG_STATE_HOME would): it gets the directory absolute.
  std::error_code ec;
  // Not normalised: with a link before a "..", the text's meaning is the
  // kernel's, as it is for `proxy ls` and `proxy stop`.
  std::string absolute = std::filesystem::absolute(directory, ec).string();
  if (ec) return fail("proxy state directory " + directory + ": " + ec.message());
  while (absolute.size() > 1 && absolute.ends_with('/')) absolute.pop_back();
  const std::string path = proxy_state_path(absolute, local_port);

  // A leftover file: kept when it is not valid or its agent may still be
  // there; removed only while it still holds what was read, so an agent that
  // took the port in the meantime is looked at again.
  for (int look = 0; look < 3 && sys::path_exists(path); ++look) {
    auto state = read_proxy_state(path);
    if (!state) return fail(api_failure("proxy state is invalid and was retained: " + path));
    if (fetch_proxy_status(ctx, *state, timings)) return fail(already_used(local_port));
    // A probe cut short by the command's end says nothing about the agent.
    if (ctx.done()) return fail(*ctx.err());
    if (!port_available(local_port)) return fail(unreachable(local_port));
    auto removed = remove_proxy_state_if_owned(path, state->pid, state->token);
    if (!removed) return fail(removed.error());
  }
  if (ctx.done()) return fail(*ctx.err());

  auto token = control_token();
  if (!token) return fail(token.error());

  sys::SpawnOptions spawn;
  if (options.executable.empty()) {
    auto exe = own_executable();
    if (!exe) return fail(exe.error());
    // /proc/self/exe runs this very program even when its file was replaced.
    spawn.program = "/proc/self/exe";
    spawn.args.push_back(std::move(*exe));
  } else {
    spawn.program = options.executable;
    spawn.args.push_back(options.executable);
  }
  for (auto& a : proxy_agent_arguments(absolute, base_url, computer, local_port, remote_port)) {
    spawn.args.push_back(std::move(a));
  }
  spawn.env = proxy_agent_environment(deps.env);
  spawn.in = sys::Stdio::pipe();
  spawn.out = sys::Stdio::null();
  spawn.err = sys::Stdio::null();
  spawn.new_session = true;
  auto started = sys::Child::spawn(spawn);
  if (!started) return fail(started.error());
  std::unique_ptr<sys::Child> child = std::move(*started);
  const auto pid = static_cast<std::int64_t>(child->pid());

  const auto until = Context::Clock::now() + timings.ready_timeout;
  // A failed start leaves nothing: the agent ended (it removes its own file
  // on SIGTERM) and any file it wrote gone, but never another agent's.
  auto abandon = [&](vorn::Error err) -> Result<ProxyStatus> {
    terminate_started_process(*child);
    (void)remove_proxy_state_if_owned(path, pid, *token);
    return fail(std::move(err));
  };

  auto startup = json::Value::record({{"control_token", *token}});
  if (std::string key = env_get(deps.env, "VORN_API_KEY"); !key.empty()) startup.set("credential", key);
  std::string line = json::write(startup);
  line.push_back('\n');
  Status written = write_startup(ctx, child->pipe_fd(0), line, until);
  child->close_pipe(0);
  // A write that failed because the agent already ended is left to the
  // readiness wait, which reports the agent's start as a whole.
  if (!written && ctx.done()) return abandon(*ctx.err());

  for (;;) {
    if (auto state = read_proxy_state(path)) {
      if (state->pid == pid && state->token == *token) {
        if (auto status = fetch_proxy_status(ctx, *state, timings)) {
          // Ready as the command ends: it goes as any unfinished start does.
          if (ctx.done()) return abandon(*ctx.err());
          // The agent lives on; the Child's own waiter collects its exit.
          return std::move(*status);
        }
      } else if (fetch_proxy_status(ctx, *state, timings)) {
        // Another start won the port: never report its agent as ours.
        return abandon(already_used(local_port));
      }
    }
    if (ctx.done()) return abandon(*ctx.err());
    if (Context::Clock::now() >= until) {
      return abandon(output::make_error("proxy agent did not become ready", output::code::kTimeout, 1));
    }
    auto left = until - Context::Clock::now();
    if (ctx.wait_for(std::min<Context::Clock::duration>(timings.ready_poll, left))) return abandon(*ctx.err());
  }
}

}  // namespace vorn::command
