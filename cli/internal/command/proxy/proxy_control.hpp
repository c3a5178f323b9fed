// What the proxy commands do with detached proxy agents: start one and wait
// until it serves, probe its control endpoint, list the live ones (clearing
// the traces of dead ones), stop one, and test whether a local port is free.
//
// The commands never forward traffic themselves. Whatever listens on a dead
// agent's control port is not trusted: replies are read under a short deadline
// and a small bound, and count only in their exact shape.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "internal/command/proxy/proxy_state.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// Every wait of the starter and the control client; tests shorten them.
struct ProxyTimings {
  std::chrono::milliseconds ready_timeout{10'000};
  std::chrono::milliseconds ready_poll{25};
  std::chrono::milliseconds stop_wait{2'000};
  std::chrono::milliseconds stop_poll{10};
  std::chrono::milliseconds request_timeout{1'000};
};

// A live agent: its state file's public part and its status reply.
struct ProxyStatus {
  ProxyState state;  // the token is never shown
  std::string target_status;
  std::int64_t active_connections = 0;
  std::int64_t total_connections = 0;
  std::int64_t bytes_to_vm = 0;
  std::int64_t bytes_from_vm = 0;
  std::string last_error;  // empty when none
  std::string last_error_at;
};

// The state without its token, keys in their fixed order.
json::Value public_proxy_state_json(const ProxyState& state);
// The public state followed by the status values.
json::Value proxy_status_json(const ProxyStatus& status);
// "localhost:8080 → box:80 — target passed; connections 1 active/3 total; ..."
std::string render_proxy(const ProxyStatus& status);

// The agent's status reply, when it answers in time with one of exactly the
// expected shape for this state; none otherwise (a dead agent, or something
// else on its port).
std::optional<ProxyStatus> fetch_proxy_status(const Context& ctx, const ProxyState& state,
                                              const ProxyTimings& timings = {});

// Whether a listener could take 127.0.0.1 at the port now.
bool port_available(int port);

// The live agents by local port. A dead agent's file is removed when its port
// is free; an invalid file, or a dead agent whose port is taken, ends the
// listing with an error.
Result<std::vector<ProxyStatus>> list_persistent_proxies(const Context& ctx, const std::string& directory,
                                                         const ProxyTimings& timings = {});

// Stops the agent of the port: its public state when one was stopped (or its
// dead trace cleared), none when the port has no state file.
Result<std::optional<ProxyState>> stop_persistent_proxy(const Context& ctx, const std::string& directory,
                                                        int local_port, const ProxyTimings& timings = {});

}  // namespace vorn::command
