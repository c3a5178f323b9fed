// The state files through which running proxy agents announce themselves: one
// small JSON file per local port, written only by its agent and read (and, once
// the agent is gone, removed) by the proxy commands.
//
// No lock guards the directory. Each agent writes only its own file, through a
// temporary name that carries its process id, and replaces it by a rename, so a
// reader sees no file, the old one or the complete new one. Readers treat every
// file they cannot decode as not valid and never delete such a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/env.hpp"
#include "platform/core/error.hpp"

namespace vorn::command {

inline constexpr std::int64_t kProxyStateVersion = 1;

// Numbers are kept at full width so that an out-of-range value read from a file
// stays out of range instead of wrapping into a valid one.
struct ProxyState {
  std::int64_t version = 0;
  std::string token;  // the bearer of the agent's control endpoint
  std::int64_t control_port = 0;
  std::string computer_id;  // as passed on the agent's command line
  std::string computer;     // the same text
  std::int64_t local_port = 0;
  std::int64_t remote_port = 0;
  std::int64_t pid = 0;
  std::string started_at;  // RFC 3339 in UTC, up to nine fractional digits
  std::string listener_status;

  friend bool operator==(const ProxyState&, const ProxyState&) = default;
};

// One enumerated file; `state` is all zero when the file is not valid.
struct ProxyStateRecord {
  std::string path;
  ProxyState state;
  bool valid = false;
};

// velkin/proxies under XDG_STATE_HOME, else Velkin/proxies under LOCALAPPDATA,
// else .local/state/velkin/proxies under HOME or the account's home directory.
// Each variable counts only when it is not blank.
Result<std::string> proxy_directory(const Env& env);

// "proxy-<port>.json" inside the directory.
std::string proxy_state_path(std::string_view directory, std::int64_t local_port);

// The validity rule, given the file's base name ("proxy-" and ".json" are
// removed where present, and the rest must be the decimal local port).
bool valid_proxy_state(std::string_view base_name, const ProxyState& state);

// Used only by the agent. Missing directories are made owner-only (an existing
// one keeps its mode); the file is written owner-only under
// "<path>.<pid>.tmp", created exclusively without following a link (a stale one
// is removed first), then renamed over the final path.
Status write_proxy_state(std::string_view directory, const ProxyState& state);

// The file's one JSON object decoded into the record (other keys ignored, absent
// or null keys zero). Any failure to read or decode, a member of the wrong type,
// something other than a regular file, a file larger than any agent writes, or a
// record that fails the validity rule: nullopt.
std::optional<ProxyState> read_proxy_state(const std::string& path);

// The files named proxy-*.json that are not directories, sorted by local port
// (invalid ones, carrying the zero record, first; ties in name order). A
// directory that does not exist has none.
Result<std::vector<ProxyStateRecord>> proxy_states(const std::string& directory);

// Removes the file only while it still holds a valid record with this pid and
// token, so neither an agent on its way out nor a command clearing a dead
// agent's trace removes the file of an agent that has since taken the port.
// True when this call removed it.
Result<bool> remove_proxy_state_if_owned(const std::string& path, std::int64_t pid, std::string_view token);

}  // namespace vorn::command
