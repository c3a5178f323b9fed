#include "internal/command/proxy/proxy_agent.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/command/command.hpp"
#include "internal/command/port.hpp"

namespace vorn::command {

namespace {

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  std::string_view digits = !plus && text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Status decode_string(const json::Value& object, std::string_view key, std::string& out) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_string()) return fail("proxy agent startup: " + std::string(key) + " must be a string");
  out = v->as_string();
  return ok();
}

}  // namespace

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
  if (auto s = decode_string(parsed->value, "control_token", startup.control_token); !s) return fail(s.error());
  if (auto s = decode_string(parsed->value, "credential", startup.credential); !s) return fail(s.error());
  return startup;
}

Result<ProxyAgentOptions> proxy_agent_options(const std::vector<std::string>& args,
                                              const ProxyAgentStartup& startup) {
  if (args.size() != 5) return fail(invalid("invalid proxy agent arguments"));
  auto local = parse_decimal(args[3]);
  auto remote = parse_decimal(args[4]);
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

}  // namespace vorn::command
