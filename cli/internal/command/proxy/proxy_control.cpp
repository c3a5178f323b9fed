/*
 * Talks to detached proxy agents over their loopback control endpoints and reconciles their state
 * files with what actually answers. control_request sends one request carrying the state's token
 * and reads a bounded reply. fetch_proxy_status accepts a status only when every field has the
 * expected shape and agrees with the state file. list_persistent_proxies and stop_persistent_proxy
 * combine that probe with port_available to judge each agent live, gone (its file removed) or
 * unreachable (its file kept). Both JSON renderings build on public_proxy_state_json, which leaves
 * the token out.
 */
#include "internal/command/proxy/proxy_control.hpp"


#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <utility>

#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/output/output.hpp"
#include "platform/io/io.hpp"
#include "platform/net/http.hpp"
#include "platform/net/tcp.hpp"
#include "platform/sys/files.hpp"

namespace vorn::command {

namespace {

// A status reply is a few hundred bytes; whatever sends more is no agent.
constexpr std::size_t kReplyLimit = 64 * 1024;

// Every failure here is an API error with exit code 1.
vorn::Error api_failure(std::string message) {
  return output::make_error(std::move(message), output::code::kAPIError, 1);
}

vorn::Error unreachable(std::int64_t port) {
  return api_failure("proxy on localhost:" + std::to_string(port) +
                     " could not be reached; its recovery state was retained");
}

// Loopback requests never go through a proxy: a client without proxy settings.
net::Client& loopback_client() {
  // A function-local static, built on first use and shared by every control request.
  static net::Client client{net::ProxySettings{}};
  return client;
}

// decoded stays false when the body did not start with a JSON value; the HTTP status is kept
// either way.
struct ControlReply {
  int status = 0;
  json::Value body;
  bool decoded = false;
};

// One request to the agent's control endpoint under the request deadline; none
// when nothing answered in time.
std::optional<ControlReply> control_request(const Context& ctx, const ProxyState& state, std::string method,
                                            std::string_view path, const ProxyTimings& timings) {
  // The deadline derives from ctx, so the command's own cancellation also ends the request early.
  Context deadline = ctx.with_timeout(timings.request_timeout);
  net::Request request;
  request.method = std::move(method);
  request.url = "http://127.0.0.1:" + std::to_string(state.control_port) + std::string(path);
  request.headers.push_back({"Authorization", "Bearer " + state.token});
  if (request.method == "POST") request.body = std::string();
  auto response = loopback_client().send(deadline, std::move(request));
  // Only a transport failure or timeout yields none; an HTTP error status still yields a reply
  // carrying that status.
  if (!response) return std::nullopt;
  ControlReply reply;
  reply.status = response->status;
  // The first bytes only; one JSON value at their start, whatever follows it.
  std::string text;
  char buf[8192];
  while (text.size() < kReplyLimit) {
    // Each read asks for at most what remains under the limit, so text never exceeds kReplyLimit.
    // For example, after 61440 bytes the next read asks for 4096.
    auto n = response->body->read(std::span<char>(buf, std::min(sizeof buf, kReplyLimit - text.size())));
    // End of body and a read error both stop reading; the bytes gathered so far are still parsed.
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  response->body->close();
  if (auto parsed = json::parse_prefix(text)) {
    reply.body = std::move(parsed->value);
    reply.decoded = true;
  }
  return reply;
}

}  // namespace

json::Value public_proxy_state_json(const ProxyState& state) {
  // The token is the one ProxyState member this record omits.
  return json::Value::record({
      {"version", state.version},
      {"computer", state.computer},
      {"computer_id", state.computer_id},
      {"local_port", state.local_port},
      {"remote_port", state.remote_port},
      {"control_port", state.control_port},
      {"listener_status", state.listener_status},
      {"pid", state.pid},
      {"started_at", state.started_at},
  });
}

json::Value proxy_status_json(const ProxyStatus& status) {
  json::Value v = public_proxy_state_json(status.state);
  v.set("target_status", status.target_status);
  v.set("active_connections", status.active_connections);
  v.set("total_connections", status.total_connections);
  v.set("bytes_to_vm", status.bytes_to_vm);
  v.set("bytes_from_vm", status.bytes_from_vm);
  // The error keys appear only when there is an error to show.
  if (!status.last_error.empty()) v.set("last_error", status.last_error);
  if (!status.last_error_at.empty()) v.set("last_error_at", status.last_error_at);
  return v;
}

std::string render_proxy(const ProxyStatus& s) {
  using std::to_string;
  std::string line = "localhost:" + to_string(s.state.local_port) + " \u2192 " + s.state.computer + ":" +
                     to_string(s.state.remote_port) + " \u2014 target " + s.target_status + "; connections " +
                     to_string(s.active_connections) + " active/" + to_string(s.total_connections) + " total; bytes " +
                     to_string(s.bytes_to_vm) + " to VM/" + to_string(s.bytes_from_vm) + " from VM";
  if (!s.last_error.empty()) line += "; last error: " + s.last_error;
  return line;
}

std::optional<ProxyStatus> fetch_proxy_status(const Context& ctx, const ProxyState& state,
                                              const ProxyTimings& timings) {
  auto reply = control_request(ctx, state, "GET", "/status", timings);
  // A non-200 status, an undecodable body or a non-object body are all treated the same as no
  // answer.
  if (!reply || reply->status != 200 || !reply->decoded || !reply->body.is_object()) return std::nullopt;
  const json::Value& b = reply->body;
  std::int64_t version = 0, local_port = 0, remote_port = 0;
  std::string status, computer_id;
  ProxyStatus out;
  out.state = state;
  // The && chain stops at the first member that fails to decode, and the whole reply is then
  // rejected.
  bool shaped = decode_member(b, "version", version) && decode_member(b, "status", status) &&
                decode_member(b, "local_port", local_port) && decode_member(b, "computer_id", computer_id) &&
                decode_member(b, "remote_port", remote_port) && decode_member(b, "target_status", out.target_status) &&
                decode_member(b, "active_connections", out.active_connections) &&
                decode_member(b, "total_connections", out.total_connections) &&
                decode_member(b, "bytes_to_vm", out.bytes_to_vm) && decode_member(b, "bytes_from_vm", out.bytes_from_vm) &&
                decode_member(b, "last_error", out.last_error) && decode_member(b, "last_error_at", out.last_error_at);
  // The reply must report version 1, readiness, and this state's ports and computer id. A listener
  // that answers with other values is treated as a dead agent.
  if (!shaped || version != 1 || status != "ready" || local_port != state.local_port ||
      computer_id != state.computer_id || remote_port != state.remote_port) {
    return std::nullopt;
  }
  if (out.target_status != "untested" && out.target_status != "passed" && out.target_status != "failed") {
    return std::nullopt;
  }
  // Negative counters are rejected, so rendered counts are never negative.
  if (out.active_connections < 0 || out.total_connections < 0 || out.bytes_to_vm < 0 || out.bytes_from_vm < 0) {
    return std::nullopt;
  }
  // Cleared so the token never reaches output through the returned status.
  out.state.token.clear();
  return out;
}

bool port_available(int port) {
  // The port is released at once, so the answer can be stale by the time the caller acts on it.
  auto listener = net::TcpListener::listen_loopback(port);
  if (!listener) return false;
  (void)(*listener)->close();
  return true;
}

Result<std::vector<ProxyStatus>> list_persistent_proxies(const Context& ctx, const std::string& directory,
                                                         const ProxyTimings& timings) {
  auto records = proxy_states(directory);
  if (!records) return fail(records.error());
  std::vector<ProxyStatus> live;
  for (const auto& record : *records) {
    // One invalid file aborts the whole listing, even after live agents were found.
    if (!record.valid) return fail(api_failure("proxy state is invalid and was retained: " + record.path));
    if (auto status = fetch_proxy_status(ctx, record.state, timings)) {
      live.push_back(std::move(*status));
      continue;
    }
    // A probe cut short by the command's end says nothing about the agent.
    if (ctx.done()) return fail(*ctx.err());
    // A silent agent whose port is still taken cannot be told apart from a stuck one, so its file
    // is kept and the listing fails.
    if (!port_available(static_cast<int>(record.state.local_port))) {
      return fail(unreachable(record.state.local_port));
    }
    // Re-read just before the removal: an agent that took the port meanwhile keeps its file.
    auto removed = remove_proxy_state_if_owned(record.path, record.state.pid, record.state.token);
    if (!removed) return fail(removed.error());
  }
  // A stable sort by local port, so equal ports keep the order proxy_states returned.
  std::stable_sort(live.begin(), live.end(),
                   [](const ProxyStatus& a, const ProxyStatus& b) { return a.state.local_port < b.state.local_port; });
  return live;
}

Result<std::optional<ProxyState>> stop_persistent_proxy(const Context& ctx, const std::string& directory,
                                                        int local_port, const ProxyTimings& timings) {
  // The state file is found by local port alone.
  const std::string path = proxy_state_path(directory, local_port);
  auto state = read_proxy_state(path);
  if (!state) {
    // An unreadable file that exists is an error and stays; no file at all means nothing to stop.
    if (sys::path_exists(path)) return fail(api_failure("proxy state is invalid and was retained: " + path));
    return std::optional<ProxyState>();
  }
  ProxyState shown = *state;
  shown.token.clear();

  // The request needs the real token, so it uses the state as read; `shown` is the token-free copy
  // that is returned.
  auto reply = control_request(ctx, *state, "POST", "/stop", timings);
  bool accepted = false;
  if (reply && reply->status == 200 && reply->decoded && reply->body.is_object()) {
    const json::Value* stopped = reply->body.find("stopped");
    // Only an explicit "stopped": true counts as acceptance.
    accepted = stopped != nullptr && stopped->is_bool() && stopped->as_bool();
  }
  if (accepted) {
    // The agent removes its file as its very last step of serving; a file that
    // now belongs to another agent counts as gone too.
    const auto until = Context::Clock::now() + timings.stop_wait;
    for (;;) {
      auto current = read_proxy_state(path);
      // Gone when the file is absent, or when it reads back with another pid or token. An existing
      // file that fails to read keeps the loop polling.
      bool gone = current ? (current->pid != state->pid || current->token != state->token) : !sys::path_exists(path);
      if (gone) return std::optional<ProxyState>(std::move(shown));
      // With the default timings (2000 ms wait, 10 ms poll), this allows roughly 200 checks before
      // giving up.
      if (Context::Clock::now() >= until) return fail(api_failure("proxy agent did not stop"));
      // wait_for reports whether ctx ended during the pause; if so, the cancellation is returned
      // instead of a verdict.
      if (ctx.wait_for(timings.stop_poll)) return fail(*ctx.err());
    }
  }
  // A refused or missing reply under a finished context says nothing about the agent.
  if (ctx.done()) return fail(*ctx.err());
  // A free port means the agent is dead. Its file is removed only if still owned, the removal's
  // result is ignored, and the port is reported as stopped.
  if (port_available(local_port)) {
    (void)remove_proxy_state_if_owned(path, state->pid, state->token);
    return std::optional<ProxyState>(std::move(shown));
  }
  return fail(unreachable(local_port));
}

}  // namespace vorn::command
