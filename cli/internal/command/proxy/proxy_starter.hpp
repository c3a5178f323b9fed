// Starting a detached proxy agent and waiting until it serves.
//
// The agent is cut off from the caller: a new session with no controlling
// terminal (no Ctrl-C, no hang-up of a closed window reaches it), standard
// output and error on /dev/null, no descriptor above 2 (an agent started inside
// $(...) must not hold the caller's pipe open), default signals and an empty
// mask, and only an allow-list of the caller's environment. Its token and the
// API key go on its standard input, never on its command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "internal/command/proxy/proxy_control.hpp"
#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"

namespace vorn::command {

struct ProxyStartOptions {
  std::string executable;  // the agent's program; empty: this process's own executable
  ProxyTimings timings;
};

// Starts one agent for the port and waits until its state file carries the
// started process's pid and the agent answers. A failed or cancelled start
// terminates the agent and leaves no state file of it.
Result<ProxyStatus> start_persistent_proxy(const Context& ctx, const Dependencies& deps, std::string_view base_url,
                                           const std::string& directory, const std::string& computer,
                                           int local_port, int remote_port, const ProxyStartOptions& options = {});

// The variables of the caller's environment an agent gets, in this order.
std::vector<std::string> proxy_agent_environment(const Env& env);

// The agent's whole command line after its program: "_proxy_agent", "--"
// (so that no computer text is read as a flag), the state directory, the base
// URL without a trailing "/", the computer as typed and both ports.
std::vector<std::string> proxy_agent_arguments(const std::string& directory, std::string_view base_url,
                                               const std::string& computer, int local_port, int remote_port);

}  // namespace vorn::command
