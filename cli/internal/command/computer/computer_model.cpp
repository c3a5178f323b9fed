/*
 * Validates computer records and related replies from the service and turns them into what
 * commands show. Validation works on the generic JSON value in place: each check runs in a fixed
 * order and returns the first failure, labelled by the value's path. Cheap predicates such as
 * nonblank and public_or_private decide whether a value passes; only on failure is a label built
 * and an api helper called to produce the message. The fetch functions build the per-computer
 * path, request it through the client and validate the reply. Display reads, from_json overloads
 * and the workspace helpers then turn validated or typed replies into text.
 */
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

// Joins with a dot: "response.computer" and "mode" give "response.computer.mode".
std::string member_label(std::string_view label, std::string_view member) {
  std::string out(label);
  out.push_back('.');
  out.append(member);
  return out;
}

// What api::string accepts, tested without its trimmed copy. A record passes
// every check without one allocation: a member's label is built only for its
// failure, by api::string itself, so the message is the one it always gives.
bool nonblank(const json::Value& v) { return v.is_string() && !trim_space(v.as_string()).empty(); }

// Each named member must be a non-blank string; the record keeps what was sent.
Status require_texts(const json::Value& object, std::string_view label, std::span<const std::string_view> members) {
  for (std::string_view key : members) {
    const json::Value& v = json::member_or_null(object, key);
    // A failing member is handed to api::string only to get its message, ": expected non-empty
    // string". This relies on api::string rejecting exactly what nonblank rejects.
    if (!nonblank(v)) return fail(api::string(v, member_label(label, key)).error());
  }
  return ok();
}

// Each named member, when present and not null, must be a string (blank allowed).
Status optional_texts(const json::Value& object, std::string_view label, std::span<const std::string_view> members) {
  for (std::string_view key : members) {
    const json::Value* v = object.find(key);
    // A present member of the wrong kind gives the bare label with no expected kind, e.g.
    // "response.computer.power_state".
    if (!absent_or_null(v) && !v->is_string()) return fail(invalid_response(member_label(label, key)));
  }
  return ok();
}

// Compared after trimming and case-sensitive: " public " passes, "Public" fails.
bool public_or_private(const json::Value& v) {
  if (!v.is_string()) return false;
  std::string_view text = trim_space(v.as_string());
  return text == "public" || text == "private";
}

// The checks below take their label as a function, called only for a failure,
// so that a valid record is read without building the label of each member.

// The policy, checked and completed in place.
template <class Label>
Status check_policy(json::Value& policy, const Label& label) {
  // The object check comes first, so a missing policy, passed in as a null value, fails here as
  // "expected object" and is never modified.
  if (!policy.is_object()) return fail(api::object(policy, label()).error());
  const json::Value& mode_value = json::member_or_null(policy, "mode");
  if (!nonblank(mode_value)) return fail(api::string(mode_value, member_label(label(), "mode")).error());
  std::string_view mode = trim_space(mode_value.as_string());
  // Mode is compared trimmed but stays in the record exactly as sent.
  if (mode != "open" && mode != "none" && mode != "allowlist") {
    return fail(invalid_response(member_label(label(), "mode")));
  }
  const bool allowlist = mode == "allowlist";

  // The list is filled in before hosts_value is read. Otherwise member_or_null would yield null,
  // and an absent list would fail as "expected array".
  if (absent_or_null(policy.find("allowed_hosts"))) policy.set("allowed_hosts", json::Value::array());
  const json::Value& hosts_value = json::member_or_null(policy, "allowed_hosts");
  if (!hosts_value.is_array()) return fail(api::array(hosts_value, member_label(label(), "allowed_hosts")).error());
  std::span<const json::Value> hosts = hosts_value.items();
  // Each host must be non-blank; the first blank one is reported with its index, e.g.
  // ".allowed_hosts[1]".
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!nonblank(hosts[i])) {
      return fail(api::string(hosts[i], element_label(member_label(label(), "allowed_hosts"), i)).error());
    }
  }
  // A host list is required exactly for allowlist. Mode "allowlist" with [] gives true == true;
  // mode "open" with one host gives false == false. Both fail with the bare allowed_hosts label.
  if (hosts.empty() == allowlist) return fail(invalid_response(member_label(label(), "allowed_hosts")));
  return ok();
}

template <class Label>
Status check_recovery(const json::Value& recovery, const Label& label) {
  if (!recovery.is_object()) return fail(api::object(recovery, label()).error());
  static constexpr std::array<std::string_view, 5> kTexts = {"token", "checkpoint_generation", "checkpoint_at",
                                                             "last_running_at", "reason"};
  // The texts are checked in this listed order, so when several are blank the first one listed is
  // reported.
  for (std::string_view key : kTexts) {
    const json::Value& v = json::member_or_null(recovery, key);
    if (!nonblank(v)) return fail(api::string(v, member_label(label(), key)).error());
  }
  // possible_side_effects must be present and boolean; absent and wrong-kind values both give the
  // bare label.
  if (const json::Value* flag = recovery.find("possible_side_effects"); flag == nullptr || !flag->is_bool()) {
    return fail(invalid_response(member_label(label(), "possible_side_effects")));
  }
  return ok();
}

}  // namespace

// Example: ("response.computers", 2) gives "response.computers[2]".
std::string element_label(std::string_view label, std::size_t index) {
  std::string out(label);
  out.push_back('[');
  out.append(std::to_string(index));
  out.push_back(']');
  return out;
}

Result<std::string> computer_path(std::string_view computer) {
  // A path_segment failure, such as for "." or "..", is returned before any path is built.
  auto segment = path_segment(computer, "computer");
  if (!segment) return fail(segment.error());
  return "/api/computers/" + *segment;
}

Result<std::string> normalize_visibility(const json::Value& value, std::string_view label) {
  // api::string rejects non-strings and blank strings and yields a trimmed copy. The comparison
  // below is therefore on trimmed text and case-sensitive.
  auto text = api::string(value, label);
  if (!text) return fail(text.error());
  if (*text != "public" && *text != "private") return fail(invalid_response(label));
  return std::move(*text);
}

Result<json::Value> normalize_policy(json::Value value, std::string_view label) {
  // The label is copied into a string only if a check fails.
  if (auto st = check_policy(value, [&] { return std::string(label); }); !st) return fail(st.error());
  return value;
}

Result<json::Value> normalize_recovery(json::Value value, std::string_view label) {
  if (auto st = check_recovery(value, [&] { return std::string(label); }); !st) return fail(st.error());
  return value;
}

Result<json::Value> normalize_computer(json::Value value, std::string_view label) {
  if (!value.is_object()) return fail(api::object(value, label).error());
  json::Value record = std::move(value);

  // Required texts are checked first, then visibility, optional texts, policy and recovery. A
  // record with no created_at and a null slug therefore reports slug, which comes earlier in this
  // list.
  static constexpr std::array<std::string_view, 4> kRequired = {"id", "slug", "status", "created_at"};
  if (auto st = require_texts(record, label, kRequired); !st) return fail(st.error());
  // public_or_private passes a valid record without allocating. Only when it fails is
  // normalize_visibility called, with a built label, to produce the matching message: "expected
  // non-empty string" for a blank or non-string value, the bare label for any other word.
  if (const json::Value& v = json::member_or_null(record, "visibility"); !public_or_private(v)) {
    return fail(normalize_visibility(v, member_label(label, "visibility")).error());
  }
  static constexpr std::array<std::string_view, 4> kOptional = {"power_state", "public_url", "email_address",
                                                                "auto_delete_at"};
  if (auto st = optional_texts(record, label, kOptional); !st) return fail(st.error());

  // Both are checked where they stand in the record: nothing is copied out and back.
  json::Value* policy = record.find("network_policy");
  json::Value missing;
  // record.find points into the record itself, so the host list is filled in place. An absent
  // policy is checked as the local null value, which fails as "expected object".
  if (auto st = check_policy(policy == nullptr ? missing : *policy, [&] { return member_label(label, "network_policy"); });
      !st) {
    return fail(st.error());
  }
  // Recovery is optional: when absent or null it is skipped and kept as sent.
  if (const json::Value* recovery = record.find("recovery"); !absent_or_null(recovery)) {
    if (auto st = check_recovery(*recovery, [&] { return member_label(label, "recovery"); }); !st) {
      return fail(st.error());
    }
  }
  return record;
}

Result<std::vector<json::Value>> normalize_computers(json::Value value, std::string_view label) {
  auto items = api::array(std::move(value), label);
  if (!items) return fail(items.error());
  // One label for every element, rewritten in place: its room is allocated once.
  std::string element(label);
  for (std::size_t i = 0; i < items->size(); ++i) {
    // resize cuts the buffer back to the bare label before each index is appended, so
    // "response.computers[9]" becomes "response.computers[10]" with no trace of the old suffix.
    element.resize(label.size());
    element.push_back('[');
    element.append(std::to_string(i));
    element.push_back(']');
    // Each element is moved out, validated and moved back, so a valid list is rewritten without
    // copying records. The first bad element ends the whole call.
    auto record = normalize_computer(std::move((*items)[i]), element);
    if (!record) return fail(record.error());
    (*items)[i] = std::move(*record);
  }
  return std::move(*items);
}

Result<json::Value> get_computer(const Context& ctx, const api::Client& client, std::string_view computer) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  auto reply = client.json(ctx, "GET", *path);
  if (!reply) return fail(reply.error());
  // The reply body is the record itself, not wrapped under a member.
  return normalize_computer(std::move(*reply), "response.computer");
}

Result<json::Value> get_network(const Context& ctx, const api::Client& client, std::string_view computer) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  auto reply = client.json(ctx, "GET", *path + "/network");
  if (!reply) return fail(reply.error());
  constexpr std::string_view kLabel = "response.network";
  auto object = api::object(std::move(*reply), kLabel);
  if (!object) return fail(object.error());
  json::Value view = std::move(*object);

  // The network view needs id, slug and status but not created_at, and its visibility goes
  // straight through normalize_visibility.
  static constexpr std::array<std::string_view, 3> kRequired = {"id", "slug", "status"};
  if (auto st = require_texts(view, kLabel, kRequired); !st) return fail(st.error());
  if (auto v = normalize_visibility(json::member_or_null(view, "visibility"), member_label(kLabel, "visibility")); !v) {
    return fail(v.error());
  }
  static constexpr std::array<std::string_view, 2> kOptional = {"power_state", "public_url"};
  if (auto st = optional_texts(view, kLabel, kOptional); !st) return fail(st.error());
  // Each port, when present and not null, must be a number that as_int64 yields and that lies
  // within 1 to 65535. Zero, 65536, a string, or a number as_int64 does not yield all fail with
  // the bare label.
  for (std::string_view key : {std::string_view("published_port"), std::string_view("startup_port")}) {
    const json::Value* port = view.find(key);
    if (absent_or_null(port)) continue;
    auto whole = port->is_number() ? port->as_int64() : std::nullopt;
    if (!whole || *whole < 1 || *whole > 65535) return fail(invalid_response(member_label(kLabel, key)));
  }
  json::Value* policy = view.find("network_policy");
  json::Value missing;
  if (auto st = check_policy(policy == nullptr ? missing : *policy,
                             [&] { return member_label(kLabel, "network_policy"); });
      !st) {
    return fail(st.error());
  }
  return view;
}

Result<ComputerDisplay> display_computer(const json::Value& record, std::string_view label) {
  ResponseFields fields;
  // Every member is read through ResponseFields, and its status is consulted once at the end. The
  // policy is fetched first because mode is read from inside it.
  const json::Value& policy = fields.object(record.find("network_policy"), member_label(label, "network_policy"));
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
  // Every Status in the list is computed before this loop runs, so each decode_member call happens
  // even after an earlier one failed. The loop only picks the first failure in listed order.
  for (const Status& st : reads) {
    if (!st) return st;
  }
  return ok();
}

// The service writes these words with underscores ("missing_permission").
std::string spaced(std::string text) {
  // Only underscores change; letters and their case are kept.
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
  // List order decides which failing member is returned first.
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
  // Any decode failure, and any empty repo, branch or action, collapses into the one label
  // "response.workspace"; the specific member is not reported.
  if (auto st = decode_model(reply, workspace);
      !st || workspace.repo.empty() || workspace.branch.empty() || workspace.action.empty()) {
    return fail(invalid_response("response.workspace"));
  }
  // A plan may come without a computer. A real switch needs one with a non-empty id and slug.
  if (!plan && (!workspace.computer || workspace.computer->id.empty() || workspace.computer->slug.empty())) {
    return fail(invalid_response("response.computer"));
  }
  return workspace;
}

std::vector<std::string> workspace_lines(bool plan, const WorkspaceResponse& workspace) {
  std::vector<std::string> lines;
  // Example: a plan with action "create", repo "r" and branch "b" gives "Plan: create r#b".
  lines.push_back(std::string(plan ? "Plan" : "Workspace") + ": " + workspace.action + " " + workspace.repo + "#" +
                  workspace.branch);
  // The ready line appears only when the service sent the flag, shown as yes or no.
  if (workspace.ready) lines.push_back(std::string("Ready: ") + (*workspace.ready ? "yes" : "no"));
  if (plan && workspace.reason && !workspace.reason->empty()) lines.push_back("Reason: " + spaced(*workspace.reason));
  if (const auto& preflight = workspace.permission_preflight) {
    std::string permissions;
    // Permissions are joined with ", ". For example, ["read", "write"] on "o/r" with status
    // "no_scope" gives "Permission preflight: no scope (read, write on o/r)".
    for (std::size_t i = 0; i < preflight->permissions.size(); ++i) {
      if (i > 0) permissions += ", ";
      permissions += preflight->permissions[i];
    }
    lines.push_back("Permission preflight: " + spaced(preflight->status) + " (" + permissions + " on " +
                    preflight->repository + ")");
  }
  // The computer line belongs to a real switch only; a plan never shows it.
  if (!plan && workspace.computer) lines.push_back("Computer: " + workspace.computer->slug);
  return lines;
}

}  // namespace vorn::command
