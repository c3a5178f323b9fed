// The client's view of one hosted computer.
//
// A computer record is the JSON object the service sent, kept as a generic value:
// once validated it is passed on and written back in JSON output exactly as sent
// (nothing trimmed or rewritten), except that `network_policy` becomes its
// validated form (a missing or null `allowed_hosts` turns into an empty list) and
// a present `recovery` its validated form. Unknown members pass through.
//
// Every validation failure is an api::Error, code invalid_response, exit status 1,
// "server returned invalid response: <label>" with ": expected <kind>" where a
// kind was required. A label is the value's path in the reply: "response.computer",
// "response.computers[2]", "response.computer.network_policy.mode".
//
// The recovery token is a credential: it stays in the record for JSON output and
// must never be copied into a message, a progress line or a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// "<label>[<index>]", the label of one element of a list.
std::string element_label(std::string_view label, std::size_t index);

// "/api/computers/" and the computer name or ID escaped as one path segment; a
// name of exactly "." or ".." fails as invalid_arguments (status 2) before any
// request is made. Every per-computer path is this plus a suffix ("/start", ...).
Result<std::string> computer_path(std::string_view computer);

// Validation of a computer record; returns the record with the two replacements
// described above. Checks run in a fixed order and the first failure is returned.
// Taken by value: a caller that hands its reply over (std::move) has it checked
// in place, without a copy.
Result<json::Value> normalize_computer(json::Value value, std::string_view label);
// A JSON array whose every element is a valid computer record (labels "<label>[i]").
Result<std::vector<json::Value>> normalize_computers(json::Value value, std::string_view label);
// A non-blank string that, trimmed, is "public" or "private"; returns it trimmed.
Result<std::string> normalize_visibility(const json::Value& value, std::string_view label);
// An object with non-blank strings token, checkpoint_generation, checkpoint_at,
// last_running_at, reason and a boolean possible_side_effects; returned unchanged.
Result<json::Value> normalize_recovery(json::Value value, std::string_view label);
// A network policy: mode "open", "none" or "allowlist" (after trimming) and
// allowed_hosts, non-blank strings, non-empty exactly for "allowlist". A missing
// or null allowed_hosts becomes []; everything else is kept as sent.
Result<json::Value> normalize_policy(json::Value value, std::string_view label);

// GET of the computer's path, validated under "response.computer" (the reply is
// the record itself). Request errors pass through unchanged. On success `slug`
// and `status` are non-blank strings.
Result<json::Value> get_computer(const Context& ctx, const api::Client& client, std::string_view computer);

// GET of the computer's path + "/network": the network view, validated under
// "response.network.<member>", with its network_policy normalised in place.
Result<json::Value> get_network(const Context& ctx, const api::Client& client, std::string_view computer);

// What the human lines show of a record. Name, status, visibility and mode are
// trimmed; the three optional texts are as sent, empty when absent or null.
struct ComputerDisplay {
  std::string name;
  std::string status;
  std::string visibility;
  std::string mode;
  std::string public_url;
  std::string email;
  std::string auto_delete_at;
};

// Reads the display record; on a record normalize_computer accepted it cannot fail.
Result<ComputerDisplay> display_computer(const json::Value& record, std::string_view label);

// The access block shown after create and before a terminal opens: Web and Mail
// (when the computer has them), SSH, an empty line, the defaults line, "Configure"
// and five hint rows. Texts are escaped; styles only with `color`.
std::vector<std::string> computer_access_lines(std::string_view name, bool color, const ComputerDisplay& display);

// The plain summary create prints when no live progress line was drawn; `name` is
// the trimmed slug of the created record. Meant to be printed through Fields.
Result<std::vector<std::string>> create_lines(std::string_view name, const json::Value& record);

// The banner of enter and ssh: "name · status", an empty line, the access block.
// Printed with write_human_lines; the caller picks the colour flag.
Result<std::vector<std::string>> computer_entry_lines(const json::Value& record, bool color);

// The reply of a branch workspace switch (or its plan), as a typed record. Only
// repo, branch and action are required, and a computer with id and slug for a
// real switch; everything else is shown when present. JSON output repeats the
// reply as sent, not this record.
struct WorkspacePolicy {
  std::string mode;
  std::vector<std::string> allowed_hosts;
};

struct PermissionPreflight {
  std::string provider;
  std::string repository;
  std::string status;
  std::string token_scope;
  std::vector<std::string> permissions;
};

struct WorkspaceComputer {
  std::string id;
  std::string slug;
  std::string status;
  std::string visibility;
  std::string created_at;
  WorkspacePolicy network_policy;
  std::optional<std::string> power_state;
  std::optional<std::string> auto_delete_at;
  std::optional<std::string> public_url;
  std::optional<std::string> email_address;
  json::Value recovery;
};

struct WorkspaceResponse {
  std::optional<bool> read_only;
  std::optional<bool> ready;
  std::string repo;
  std::string branch;
  std::string action;
  std::optional<std::string> reason;
  std::optional<PermissionPreflight> permission_preflight;
  std::optional<WorkspaceComputer> computer;
};

Status from_json(const json::Value& object, WorkspacePolicy& out);
Status from_json(const json::Value& object, PermissionPreflight& out);
Status from_json(const json::Value& object, WorkspaceComputer& out);
Status from_json(const json::Value& object, WorkspaceResponse& out);

// Any member of another JSON kind, or a missing repo, branch or action, is
// "server returned invalid response: response.workspace"; a switch (not a plan)
// without a computer id and slug is "... response.computer".
Result<WorkspaceResponse> decode_workspace(const json::Value& reply, bool plan);

// "Plan: <action> <repo>#<branch>" (or "Workspace: ..."), then the ready state,
// a plan's reason, the permission preflight and a switch's computer when present.
std::vector<std::string> workspace_lines(bool plan, const WorkspaceResponse& workspace);

}  // namespace vorn::command
