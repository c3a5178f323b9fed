/*
 * Builds the `proxy` command with its start, ls and stop subcommands, and parses the port mappings
 * they share. Each subcommand first goes through local_only_in_account_ssh and checks its
 * arguments before calling run. Inside run, it resolves the proxy directory from the environment
 * and hands the work to the persistent-proxy functions of proxy_control. start launches one agent
 * per mapping in argument order and stops the ones it already launched if a later step fails. ls
 * and start report through print_statuses, while stop builds its own report of the ports it
 * actually stopped.
 */
#include "internal/command/proxy/proxy_command.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/path_escape.hpp"
#include "internal/command/command.hpp"
#include "internal/command/port.hpp"
#include "internal/command/proxy/proxy_control.hpp"
#include "internal/command/proxy/proxy_starter.hpp"
#include "internal/command/proxy/proxy_state.hpp"
#include "internal/processsignal/processsignal.hpp"

namespace vorn::command {

namespace {

// Builds the JSON "proxies" array and the text lines from the same loop, so both outputs hold the
// same entries in the same order. With say_none, an empty list gets the single line "No running
// proxies." while the JSON array stays empty.
Status print_statuses(const output::Writer& out, const std::vector<ProxyStatus>& statuses, bool say_none) {
  auto list = json::Value::array();
  std::vector<std::string> lines;
  for (const auto& s : statuses) {
    list.push(proxy_status_json(s));
    lines.push_back(render_proxy(s));
  }
  if (lines.empty() && say_none) lines.push_back("No running proxies.");
  return out.fields(json::Value::map({{"proxies", std::move(list)}}), lines);
}

std::unique_ptr<cli::Command> start_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("start [computer] [local[:remote]...]", "Start local port forwards");
  // The computer plus at least one mapping, so start always has something to launch and to print.
  cmd->args = cli::minimum_args(2);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    if (auto st = local_only_in_account_ssh("proxy start", deps); !st) return st;
    std::vector<PortMapping> mappings;
    std::set<int> locals;
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto mapping = parse_port_mapping(args[i]);
      if (!mapping) return fail(mapping.error());
      // Duplicates are judged by local port alone: "8080:80 8080:81" fails, while "8080 9090:8080"
      // passes because remote ports may repeat.
      if (!locals.insert(mapping->local).second) return fail(invalid("a local port was specified more than once"));
      mappings.push_back(*mapping);
    }
    // An agent whose computer could never name a path would never become
    // ready: refuse it here rather than after the readiness wait.
    if (trim_space(args[0]).empty()) return fail(invalid("computer is required"));
    // The untrimmed argument is what gets checked and used as the computer; only the emptiness
    // test above ignores surrounding spaces.
    if (auto segment = path_segment(args[0], "computer"); !segment) return fail(segment.error());
    const std::string computer = args[0];

    return run(
        self, false,
        [&](const Context& ctx, const api::Client& client, const output::Writer& out) -> Status {
          auto directory = proxy_directory(deps.env);
          if (!directory) return fail(directory.error());
          // A second signal must not cut the rollback short and leave agents behind.
          auto hold = processsignal::hold_for_cleanup();
          std::vector<ProxyStatus> started;
          // Stops what this command started, in order, under a context that
          // never ends; the first failure keeps its code and status.
          auto roll_back = [&](const vorn::Error& first) -> Status {
            std::string failures;
            for (const auto& s : started) {
              // A background context keeps a cancelled command from aborting the stops. Failures
              // are gathered rather than returned, so every started agent gets a stop attempt,
              // e.g. two failures become two lines joined by a newline.
              auto stopped =
                  stop_persistent_proxy(Context::background(), *directory, static_cast<int>(s.state.local_port));
              if (stopped) continue;
              if (!failures.empty()) failures.push_back('\n');
              failures += stopped.error().text();
            }
            if (failures.empty()) return fail(first);
            // The cleanup failure is also marked on processsignal only when the command's own
            // context has already ended.
            if (ctx.done()) processsignal::mark_cleanup_failed(ctx);
            return fail(with_cleanup_failure(std::optional<vorn::Error>(first),
                                             "failed to roll back earlier proxies: " + failures));
          };
          // Agents start one after another. The one that failed is not in `started`, so roll_back
          // stops only the earlier, successful ones.
          for (const auto& m : mappings) {
            auto status = start_persistent_proxy(ctx, deps, client.base_url(), *directory, computer, m.local, m.remote);
            if (!status) return roll_back(status.error());
            started.push_back(std::move(*status));
          }
          // Ended once all were ready, or unable to say so: a start that is
          // not reported as done leaves no agent of its own.
          if (ctx.done()) return roll_back(*ctx.err());
          // A failed print is treated like a failed start, so agents whose start was never
          // reported do not stay behind.
          if (auto printed = print_statuses(out, started, false); !printed) return roll_back(printed.error());
          return ok();
        },
        deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> list_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("ls", "List local port forwards");
  cmd->args = cli::no_args();
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    if (auto st = local_only_in_account_ssh("proxy ls", deps); !st) return st;
    return run(
        self, false,
        [&](const Context& ctx, const api::Client&, const output::Writer& out) -> Status {
          auto directory = proxy_directory(deps.env);
          if (!directory) return fail(directory.error());
          auto statuses = list_persistent_proxies(ctx, *directory);
          if (!statuses) return fail(statuses.error());
          return print_statuses(out, *statuses, true);
        },
        deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> stop_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("stop [local-port...]", "Stop local port forwards");
  cmd->args = cli::arbitrary_args();
  cmd->flags().add_bool("all", 0, false, "Stop all Vorn Computers proxies");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    if (auto st = local_only_in_account_ssh("proxy stop", deps); !st) return st;
    // An absent flag counts as false.
    const bool all = self.get_bool("all").value_or(false);
    // Checked before run. With --all, any port arguments are ignored by the branch below.
    if (!all && args.empty()) return fail(invalid("pass one or more local ports, or use --all"));
    return run(
        self, false,
        [&](const Context& ctx, const api::Client&, const output::Writer& out) -> Status {
          auto directory = proxy_directory(deps.env);
          if (!directory) return fail(directory.error());
          std::vector<int> ports;
          if (all) {
            // --all stops exactly what the listing reports as live. A failed listing aborts before
            // any agent is stopped.
            auto statuses = list_persistent_proxies(ctx, *directory);
            if (!statuses) return fail(statuses.error());
            for (const auto& s : *statuses) ports.push_back(static_cast<int>(s.state.local_port));
          } else {
            for (const auto& a : args) {
              // Same syntax as start, but only the local part is used: "8080:80" stops the agent
              // on 8080 whatever its remote port is.
              auto mapping = parse_port_mapping(a);
              if (!mapping) return fail(mapping.error());
              ports.push_back(mapping->local);
            }
          }
          auto list = json::Value::array();
          std::vector<std::string> lines;
          for (int port : ports) {
            auto stopped = stop_persistent_proxy(ctx, *directory, port);
            // The first error ends the command, and agents already stopped by earlier iterations
            // are left out of the output.
            if (!stopped) return fail(stopped.error());
            // A port with no state file is skipped without error; when nothing was stopped, a
            // single "No matching proxies." line is printed.
            if (!*stopped) continue;
            list.push(public_proxy_state_json(**stopped));
            lines.push_back("Stopped localhost:" + std::to_string((*stopped)->local_port));
          }
          if (lines.empty()) lines.push_back("No matching proxies.");
          return out.fields(json::Value::map({{"stopped", std::move(list)}}), lines);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

// With no colon, both sides parse the same text, so "8080" maps 8080 to 8080, while "8080:80" maps
// 8080 to 80. An empty side, as in "8080:", fails like any non-number.
Result<PortMapping> parse_port_mapping(std::string_view text) {
  std::string_view local = text;
  std::string_view remote = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    local = text.substr(0, colon);
    remote = text.substr(colon + 1);
  }
  auto l = decimal_integer(local);
  auto r = decimal_integer(remote);
  if (!l || !r || !valid_port(*l) || !valid_port(*r)) return fail(invalid("invalid port mapping: " + std::string(text)));
  // valid_port has bounded both values to a port range, so narrowing them to int keeps them
  // unchanged.
  return PortMapping{static_cast<int>(*l), static_cast<int>(*r)};
}

// The parent takes no arguments of its own and only groups the three subcommands.
std::unique_ptr<cli::Command> proxy_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kProxy);
  cmd->args = cli::no_args();
  cmd->add(start_command(deps));
  cmd->add(list_command(deps));
  cmd->add(stop_command(deps));
  return cmd;
}

}  // namespace vorn::command
