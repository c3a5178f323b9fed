#include "internal/command/computer/computer_model.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "platform/core/env.hpp"

namespace vorn::command {

namespace {

bool absent_or_null(const json::Value* value) { return value == nullptr || value->is_null(); }

std::string member_label(std::string_view label, std::string_view member) {
  std::string out(label);
  out.push_back('.');
  out.append(member);
  return out;
}

// Each named member must be a non-blank string; the record keeps what was sent.
Status require_texts(const json::Value& object, std::string_view label, std::span<const std::string_view> members) {
  for (std::string_view key : members) {
    if (auto s = api::string(json::member_or_null(object, key), member_label(label, key)); !s) return fail(s.error());
  }
  return ok();
}

// Each named member, when present and not null, must be a string (blank allowed).
Status optional_texts(const json::Value& object, std::string_view label, std::span<const std::string_view> members) {
  for (std::string_view key : members) {
    if (auto s = optional_string(object.find(key), member_label(label, key)); !s) return fail(s.error());
  }
  return ok();
}

}  // namespace

std::string element_label(std::string_view label, std::size_t index) {
  std::string out(label);
  out.push_back('[');
  out.append(std::to_string(index));
  out.push_back(']');
  return out;
}

Result<std::string> computer_path(std::string_view computer) {
  auto segment = path_segment(computer, "computer");
  if (!segment) return fail(segment.error());
  return "/api/computers/" + *segment;
}

Result<std::string> normalize_visibility(const json::Value& value, std::string_view label) {
  auto text = api::string(value, label);
  if (!text) return fail(text.error());
  if (*text != "public" && *text != "private") return fail(invalid_response(label));
  return std::move(*text);
}

Result<json::Value> normalize_policy(const json::Value& value, std::string_view label) {
  auto object = api::object(value, label);
  if (!object) return fail(object.error());
  json::Value policy = std::move(*object);

  std::string mode_label = member_label(label, "mode");
  auto mode = api::string(json::member_or_null(policy, "mode"), mode_label);
  if (!mode) return fail(mode.error());
  if (*mode != "open" && *mode != "none" && *mode != "allowlist") return fail(invalid_response(mode_label));

  if (absent_or_null(policy.find("allowed_hosts"))) policy.set("allowed_hosts", json::Value::array());
  std::string hosts_label = member_label(label, "allowed_hosts");
  auto hosts = api::array(json::member_or_null(policy, "allowed_hosts"), hosts_label);
  if (!hosts) return fail(hosts.error());
  for (std::size_t i = 0; i < hosts->size(); ++i) {
    if (auto host = api::string((*hosts)[i], element_label(hosts_label, i)); !host) return fail(host.error());
  }
  if (hosts->empty() == (*mode == "allowlist")) return fail(invalid_response(hosts_label));
  return policy;
}

Result<json::Value> normalize_recovery(const json::Value& value, std::string_view label) {
  auto object = api::object(value, label);
  if (!object) return fail(object.error());
  static constexpr std::array<std::string_view, 5> kTexts = {"token", "checkpoint_generation", "checkpoint_at",
                                                             "last_running_at", "reason"};
  if (auto st = require_texts(*object, label, kTexts); !st) return fail(st.error());
  if (auto flag = response_boolean(object->find("possible_side_effects"), member_label(label, "possible_side_effects"));
      !flag) {
    return fail(flag.error());
  }
  return std::move(*object);
}

Result<json::Value> normalize_computer(const json::Value& value, std::string_view label) {
  auto object = api::object(value, label);
  if (!object) return fail(object.error());
  json::Value record = std::move(*object);

  static constexpr std::array<std::string_view, 4> kRequired = {"id", "slug", "status", "created_at"};
  if (auto st = require_texts(record, label, kRequired); !st) return fail(st.error());
  if (auto v = normalize_visibility(json::member_or_null(record, "visibility"), member_label(label, "visibility")); !v) {
    return fail(v.error());
  }
  static constexpr std::array<std::string_view, 4> kOptional = {"power_state", "public_url", "email_address",
                                                                "auto_delete_at"};
  if (auto st = optional_texts(record, label, kOptional); !st) return fail(st.error());

  auto policy = normalize_policy(json::member_or_null(record, "network_policy"), member_label(label, "network_policy"));
  if (!policy) return fail(policy.error());
  record.set("network_policy", std::move(*policy));

  if (!absent_or_null(record.find("recovery"))) {
    auto recovery = normalize_recovery(*record.find("recovery"), member_label(label, "recovery"));
    if (!recovery) return fail(recovery.error());
    record.set("recovery", std::move(*recovery));
  }
  return record;
}

Result<std::vector<json::Value>> normalize_computers(const json::Value& value, std::string_view label) {
  auto items = api::array(value, label);
  if (!items) return fail(items.error());
  std::vector<json::Value> records;
  records.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto record = normalize_computer((*items)[i], element_label(label, i));
    if (!record) return fail(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

Result<json::Value> get_computer(const Context& ctx, const api::Client& client, std::string_view computer) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  auto reply = client.json(ctx, "GET", *path);
  if (!reply) return fail(reply.error());
  return normalize_computer(*reply, "response.computer");
}

Result<json::Value> get_network(const Context& ctx, const api::Client& client, std::string_view computer) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  auto reply = client.json(ctx, "GET", *path + "/network");
  if (!reply) return fail(reply.error());
  constexpr std::string_view kLabel = "response.network";
  auto object = api::object(*reply, kLabel);
  if (!object) return fail(object.error());
  json::Value view = std::move(*object);

  static constexpr std::array<std::string_view, 3> kRequired = {"id", "slug", "status"};
  if (auto st = require_texts(view, kLabel, kRequired); !st) return fail(st.error());
  if (auto v = normalize_visibility(json::member_or_null(view, "visibility"), member_label(kLabel, "visibility")); !v) {
    return fail(v.error());
  }
  static constexpr std::array<std::string_view, 2> kOptional = {"power_state", "public_url"};
  if (auto st = optional_texts(view, kLabel, kOptional); !st) return fail(st.error());
  for (std::string_view key : {std::string_view("published_port"), std::string_view("startup_port")}) {
    const json::Value* port = view.find(key);
    if (absent_or_null(port)) continue;
    auto whole = port->is_number() ? port->as_int64() : std::nullopt;
    if (!whole || *whole < 1 || *whole > 65535) return fail(invalid_response(member_label(kLabel, key)));
  }
  auto policy = normalize_policy(json::member_or_null(view, "network_policy"), member_label(kLabel, "network_policy"));
  if (!policy) return fail(policy.error());
  view.set("network_policy", std::move(*policy));
  return view;
}

Result<ComputerDisplay> display_computer(const json::Value& record, std::string_view label) {
  ResponseFields fields;
  json::Value policy = fields.object(record.find("network_policy"), member_label(label, "network_policy"));
  ComputerDisplay display;
  display.name = fields.text(record.find("slug"), member_label(label, "slug"));
  display.status = fields.text(record.find("status"), member_label(label, "status"));
  display.visibility = fields.text(record.find("visibility"), member_label(label, "visibility"));
  display.mode = fields.text(policy.find("mode"), member_label(label, "network_policy.mode"));
  display.public_url = fields.optional_text(record.find("public_url"), member_label(label, "public_url"));
  display.email = fields.optional_text(record.find("email_address"), member_label(label, "email_address"));
  display.auto_delete_at = fields.optional_text(record.find("auto_delete_at"), member_label(label, "auto_delete_at"));
  if (auto st = fields.status(); !st) return fail(st.error());
  return display;
}

namespace {

// The first failure of a row of member reads.
Status first_failure(std::initializer_list<Status> reads) {
  for (const Status& st : reads) {
    if (!st) return st;
  }
  return ok();
}

// The service writes these words with underscores ("missing_permission").
std::string spaced(std::string text) {
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

}  // namespace

Status from_json(const json::Value& object, WorkspacePolicy& out) {
  return first_failure({decode_member(object, "mode", out.mode), decode_member(object, "allowed_hosts", out.allowed_hosts)});
}

Status from_json(const json::Value& object, PermissionPreflight& out) {
  return first_failure({decode_member(object, "provider", out.provider),
                        decode_member(object, "repository", out.repository), decode_member(object, "status", out.status),
                        decode_member(object, "token_scope", out.token_scope),
                        decode_member(object, "permissions", out.permissions)});
}

Status from_json(const json::Value& object, WorkspaceComputer& out) {
  return first_failure({decode_member(object, "id", out.id), decode_member(object, "slug", out.slug),
                        decode_member(object, "status", out.status), decode_member(object, "visibility", out.visibility),
                        decode_member(object, "created_at", out.created_at),
                        decode_member(object, "network_policy", out.network_policy),
                        decode_member(object, "power_state", out.power_state),
                        decode_member(object, "auto_delete_at", out.auto_delete_at),
                        decode_member(object, "public_url", out.public_url),
                        decode_member(object, "email_address", out.email_address),
                        decode_member(object, "recovery", out.recovery)});
}

Status from_json(const json::Value& object, WorkspaceResponse& out) {
  return first_failure({decode_member(object, "read_only", out.read_only), decode_member(object, "ready", out.ready),
                        decode_member(object, "repo", out.repo), decode_member(object, "branch", out.branch),
                        decode_member(object, "action", out.action), decode_member(object, "reason", out.reason),
                        decode_member(object, "permission_preflight", out.permission_preflight),
                        decode_member(object, "computer", out.computer)});
}

Result<WorkspaceResponse> decode_workspace(const json::Value& reply, bool plan) {
  WorkspaceResponse workspace;
  if (auto st = decode_model(reply, workspace);
      !st || workspace.repo.empty() || workspace.branch.empty() || workspace.action.empty()) {
    return fail(invalid_response("response.workspace"));
  }
  if (!plan && (!workspace.computer || workspace.computer->id.empty() || workspace.computer->slug.empty())) {
    return fail(invalid_response("response.computer"));
  }
  return workspace;
}

std::vector<std::string> workspace_lines(bool plan, const WorkspaceResponse& workspace) {
  std::vector<std::string> lines;
  lines.push_back(std::string(plan ? "Plan" : "Workspace") + ": " + workspace.action + " " + workspace.repo + "#" +
                  workspace.branch);
  if (workspace.ready) lines.push_back(std::string("Ready: ") + (*workspace.ready ? "yes" : "no"));
  if (plan && workspace.reason && !workspace.reason->empty()) lines.push_back("Reason: " + spaced(*workspace.reason));
  if (const auto& preflight = workspace.permission_preflight) {
    std::string permissions;
    for (std::size_t i = 0; i < preflight->permissions.size(); ++i) {
      if (i > 0) permissions += ", ";
      permissions += preflight->permissions[i];
    }
    lines.push_back("Permission preflight: " + spaced(preflight->status) + " (" + permissions + " on " +
                    preflight->repository + ")");
  }
  if (!plan && workspace.computer) lines.push_back("Computer: " + workspace.computer->slug);
  return lines;
}

}  // namespace vorn::command
