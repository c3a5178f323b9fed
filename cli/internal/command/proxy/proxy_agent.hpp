// The proxy agent's own pieces that need no network: the startup record it
// reads from its standard input, the checks of its command line, the state
// record it publishes and the status reply of its control endpoint.
//
// The token and the credential travel on standard input only, never on the
// command line or in the environment, where other users' tools could read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "internal/command/proxy/proxy_bridge.hpp"
#include "internal/command/proxy/proxy_state.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/json/json.hpp"
#include "platform/net/http_server.hpp"
#include "platform/net/tcp.hpp"

namespace vorn::command {

// The most the agent reads of its standard input.
inline constexpr std::size_t kProxyAgentStartupLimit = 16384;
// The shortest control token the agent accepts (the starter sends 32).
inline constexpr std::size_t kProxyControlTokenMin = 24;

struct ProxyAgentStartup {
  std::string control_token;
  std::string credential;  // the API key in place of VORN_API_KEY; empty: the configuration file's
};

// Reads up to the first line feed, kProxyAgentStartupLimit bytes or the end,
// whichever comes first, and never asks for more once the line feed is in; then
// decodes the one JSON object at its start (other keys ignored, a null is
// absent, a member of another type fails).
Result<ProxyAgentStartup> read_proxy_agent_startup(io::Reader& in);

struct ProxyAgentOptions {
  std::string directory;
  std::string token;
  std::string computer;     // exactly as passed
  std::string computer_id;  // the same text
  int local_port = 0;
  int remote_port = 0;
};

// The five positionals (state directory, base URL, computer, local port,
// remote port) and the startup record; a short token, a port that is no
// decimal integer or lies outside 1 to 65535: invalid_arguments (status 2),
// "invalid proxy agent arguments".
Result<ProxyAgentOptions> proxy_agent_options(const std::vector<std::string>& args,
                                              const ProxyAgentStartup& startup);

// The record the agent publishes, built once at its start.
ProxyState proxy_agent_state(const ProxyAgentOptions& options, int control_port, std::int64_t pid,
                             std::chrono::system_clock::time_point started);

// GET /status's reply, keys sorted on the wire; last_error and last_error_at
// only once a failure was recorded.
json::Value proxy_agent_status(const ProxyDiagnostics& diagnostics, const ProxyState& state);

// A control reply: the value as compact JSON with "<", ">" and "&" escaped,
// then a line feed, as application/json.
net::ServerResponse proxy_control_json(int status, const json::Value& value);

// GET /status and POST /stop, each only with "Authorization: Bearer <token>"
// (compared in constant time); the router answers other paths and methods
// before any token is looked at. A stop cancels through `cancel` once its
// reply is out and `stop_delay` has passed.
net::ServerHandler proxy_control_handler(ProxyDiagnostics& diagnostics, std::function<void()> cancel,
                                         const ProxyState& state, std::chrono::milliseconds stop_delay);

struct ProxyAgentSettings {
  std::chrono::milliseconds stop_delay{10};
  std::chrono::milliseconds read_header_timeout{1000};
  ProxyBridgeOptions bridge;
  // Test seam: called with the forward's listener once the state file is out.
  std::function<void(net::TcpListener&)> on_serving;
};

// Serves the forward until a stop request, the end of the context, or a failure
// to accept (returned unless the context had ended). Open bridges are waited
// for before the state file goes, so its removal means the agent is done.
Status run_proxy_agent(const Context& ctx, const api::Client& client, const ProxyAgentOptions& options,
                       const ProxyAgentSettings& settings = {});

// The hidden `_proxy_agent` command that `proxy start` runs detached. It is no
// command for a person, so it carries no summary and its help shows the
// generic one.
inline constexpr cli::Summary kProxyAgent{
    .use = "_proxy_agent [state-directory] [base-url] [computer] [local-port] [remote-port]", .hidden = true};
std::unique_ptr<cli::Command> proxy_agent_command(const Dependencies& deps);

}  // namespace vorn::command
