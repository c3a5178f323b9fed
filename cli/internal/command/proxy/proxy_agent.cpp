#include "internal/command/proxy/proxy_agent.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/port.hpp"
#include "platform/core/task_group.hpp"

namespace vorn::command {

Result<ProxyAgentStartup> read_proxy_agent_startup(io::Reader& in) {
  std::string line;
  char buf[4096];
  while (line.size() < kProxyAgentStartupLimit && line.find('\n') == std::string::npos) {
    std::size_t want = std::min(sizeof buf, kProxyAgentStartupLimit - line.size());
    auto n = in.read(std::span<char>(buf, want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    line.append(buf, *n);
  }
  if (auto lf = line.find('\n'); lf != std::string::npos) line.resize(lf);
  auto parsed = json::parse_prefix(line);
  if (!parsed) return fail(parsed.error());
  if (!parsed->value.is_object()) return fail("proxy agent startup must be a JSON object");
  ProxyAgentStartup startup;
  if (auto st = decode_member(parsed->value, "control_token", startup.control_token); !st) return fail(st.error());
  if (auto st = decode_member(parsed->value, "credential", startup.credential); !st) return fail(st.error());
  return startup;
}

Result<ProxyAgentOptions> proxy_agent_options(const std::vector<std::string>& args,
                                              const ProxyAgentStartup& startup) {
  if (args.size() != 5) return fail(invalid("invalid proxy agent arguments"));
  auto local = decimal_integer(args[3]);
  auto remote = decimal_integer(args[4]);
  if (startup.control_token.size() < kProxyControlTokenMin || !local || !remote || !valid_port(*local) ||
      !valid_port(*remote)) {
    return fail(invalid("invalid proxy agent arguments"));
  }
  return ProxyAgentOptions{
      .directory = args[0],
      .token = startup.control_token,
      .computer = args[2],
      .computer_id = args[2],
      .local_port = static_cast<int>(*local),
      .remote_port = static_cast<int>(*remote),
  };
}

ProxyState proxy_agent_state(const ProxyAgentOptions& options, int control_port, std::int64_t pid,
                             std::chrono::system_clock::time_point started) {
  return ProxyState{
      .version = kProxyStateVersion,
      .token = options.token,
      .control_port = control_port,
      .computer_id = options.computer_id,
      .computer = options.computer,
      .local_port = options.local_port,
      .remote_port = options.remote_port,
      .pid = pid,
      .started_at = rfc3339_nano(started),
      .listener_status = "ready",
  };
}

json::Value proxy_agent_status(const ProxyDiagnostics& diagnostics, const ProxyState& state) {
  auto v = json::Value::map();
  v.set("version", 1);
  v.set("status", "ready");
  v.set("local_port", state.local_port);
  v.set("computer_id", state.computer_id);
  v.set("remote_port", state.remote_port);
  v.set("target_status", diagnostics.target_status());
  v.set("active_connections", diagnostics.active_connections.load());
  v.set("total_connections", diagnostics.total_connections.load());
  v.set("bytes_to_vm", diagnostics.bytes_to_vm.load());
  v.set("bytes_from_vm", diagnostics.bytes_from_vm.load());
  if (auto last = diagnostics.last_error(); !last.message.empty()) {
    v.set("last_error", std::move(last.message));
    v.set("last_error_at", std::move(last.at));
  }
  return v;
}

namespace {

bool authorised(const net::ServerRequest& request, std::string_view token) {
  auto header = request.header("Authorization");
  if (!header) return false;
  const std::string expected = "Bearer " + std::string(token);
  if (header->size() != expected.size()) return false;
  return CRYPTO_memcmp(header->data(), expected.data(), expected.size()) == 0;
}

net::ServerResponse unauthorised() {
  return proxy_control_json(401, json::Value::record({{"error", "unauthorized"}}));
}

// Another user's tool on this machine may reach the loopback port, but only the
// token's owner may act on it. When the peer's owner cannot be found, the
// token alone decides.
bool same_user(const net::TcpConnection& conn) {
  auto uid = net::loopback_peer_uid(conn);
  return !uid || *uid == ::geteuid();
}

}  // namespace

net::ServerResponse proxy_control_json(int status, const json::Value& value) {
  net::ServerResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = json::write(value, {.escape_html = true});
  response.body.push_back('\n');
  return response;
}

net::ServerHandler proxy_control_handler(ProxyDiagnostics& diagnostics, std::function<void()> cancel,
                                         const ProxyState& state, std::chrono::milliseconds stop_delay) {
  auto router = std::make_shared<net::Router>();
  router->handle("GET", "/status", [&diagnostics, &state](const net::ServerRequest& request) {
    if (!authorised(request, state.token)) return unauthorised();
    return proxy_control_json(200, proxy_agent_status(diagnostics, state));
  });
  router->handle("POST", "/stop", [cancel = std::move(cancel), &state, stop_delay](const net::ServerRequest& request) {
    if (!authorised(request, state.token)) return unauthorised();
    auto response = proxy_control_json(200, json::Value::record({{"stopped", true}}));
    // The stop follows the answer, so the client learns it was heard.
    response.after_write = [cancel, stop_delay] {
      std::this_thread::sleep_for(stop_delay);
      cancel();
    };
    return response;
  });
  return [router](const net::ServerRequest& request) { return router->serve(request); };
}

Status run_proxy_agent(const Context& ctx, const api::Client& client, const ProxyAgentOptions& options,
                       const ProxyAgentSettings& settings) {
  auto local = net::TcpListener::listen_loopback(options.local_port);
  if (!local) return fail(local.error());
  auto control = net::TcpListener::listen_loopback(0);
  if (!control) return fail(control.error());
  const int control_port = (*control)->port();

  ProxyDiagnostics diagnostics;
  const Context agent = ctx.with_cancel();
  const ProxyState state =
      proxy_agent_state(options, control_port, static_cast<std::int64_t>(::getpid()), std::chrono::system_clock::now());
  net::ServerOptions server_options;
  server_options.read_header_timeout = settings.read_header_timeout;
  server_options.admit = same_user;
  auto server = net::HttpServer::serve(
      std::move(*control), proxy_control_handler(diagnostics, [agent] { agent.cancel(); }, state, settings.stop_delay),
      server_options);
  if (!server) return fail(server.error());

  if (auto written = write_proxy_state(options.directory, state); !written) return fail(written.error());
  const std::string path = proxy_state_path(options.directory, options.local_port);

  Status result = ok();
  {
    TaskGroup bridges;
    if (settings.on_serving) settings.on_serving(**local);
    for (;;) {
      auto accepted = (*local)->accept(agent);
      if (!accepted) {
        // Ending the context ends accepting too; only a listener's own failure counts.
        if (!agent.done()) result = fail(accepted.error());
        break;
      }
      // Without a task the connection is dropped, as a failed ticket drops it.
      (void)bridges.start([&, conn = std::move(*accepted)]() mutable {
        bridge_proxy(agent, client, options.computer_id, options.remote_port, std::move(conn), diagnostics,
                     settings.bridge);
      });
    }
    bridges.join_all();
  }
  (void)remove_proxy_state_if_owned(path, state.pid, state.token);
  (*server)->close();
  agent.cancel();
  (void)(*local)->close();
  return result;
}

std::unique_ptr<cli::Command> proxy_agent_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kProxyAgent);
  cmd->args = cli::exact_args(5);
  cmd->action = [deps](const Context& ctx, cli::Command&, const std::vector<std::string>& args) -> Status {
    if (auto st = local_only_in_account_ssh("proxy agent", deps); !st) return st;
    if (deps.in == nullptr) return fail(invalid("invalid proxy agent arguments"));
    io::ContextReader in(*deps.in, ctx);
    auto startup = read_proxy_agent_startup(in);
    if (!startup) return fail(startup.error());
    auto options = proxy_agent_options(args, *startup);
    if (!options) return fail(options.error());
    Env env = deps.env;
    env["VORN_API_KEY"] = startup->credential;
    auto client = api::Client::make(env, args[1]);
    if (!client) return fail(command_error(client.error()));
    return command_error(run_proxy_agent(ctx, *client, *options));
  };
  return cmd;
}

}  // namespace vorn::command
