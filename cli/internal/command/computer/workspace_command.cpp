/*
 * Implements the switch command, which asks the service to open a workspace for one branch of a
 * GitHub repository or, with --plan, to describe what it would do. The action first reads and
 * checks the branch argument and flags into a SwitchRequest, so bad input is refused before run is
 * called. switch_workspace then posts the request body to one of two endpoints and decodes the
 * reply. It prints either the reply itself or the decoded lines.
 */
#include "internal/command/computer/workspace_command.hpp"

#include <string>
#include <utility>
#include <vector>

#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {

bool valid_git_branch(std::string_view name) {
  // Whole-name rules come first: "@" alone is refused, but "@x" and "a@b" pass, and ".lock" is
  // refused only as a suffix, so "a.lock.b" passes.
  if (name == "@" || name.starts_with('-') || name.ends_with('/') || name.ends_with('.') || name.ends_with(".lock")) {
    return false;
  }
  // These sequences are refused anywhere in the name, e.g. "a..b", "a//b" and "a@{1}".
  for (std::string_view part : {"..", "//", "@{"}) {
    if (name.find(part) != std::string_view::npos) return false;
  }
  re2::StringPiece text(name.data(), name.size());
  // A single match of branch_forbidden anywhere refuses the name; the tests show that space, "~",
  // "^", ":", "?", "*", "[", "\\", DEL and control characters, NUL included, are all refused.
  return !re2::RE2::PartialMatch(text, patterns().branch_forbidden);
}

bool valid_repository(std::string_view repo) {
  // FullMatch rather than PartialMatch, so a trailing newline or a third part such as "a/b/c"
  // fails instead of matching only a prefix.
  return re2::RE2::FullMatch(re2::StringPiece(repo.data(), repo.size()), patterns().owner_repository);
}

namespace {

struct SwitchRequest {
  std::string branch;
  std::string repo;
  std::string from;
  bool create = false;
  bool plan = false;
};

// The checks run in this order so that each refusal names the first thing wrong.
Result<SwitchRequest> read_request(const cli::Command& cmd, const std::vector<std::string>& args) {
  auto branch = required(args, 0, "Git branch");
  if (!branch) return fail(branch.error());
  SwitchRequest request;
  request.branch = std::move(*branch);
  // An absent --repo becomes "", which valid_repository refuses, so the flag is in effect
  // required.
  request.repo = cmd.get_string("repo").value_or("");
  request.from = cmd.get_string("from").value_or("");
  request.create = cmd.get_bool("create").value_or(false);
  request.plan = cmd.get_bool("plan").value_or(false);
  if (!valid_repository(request.repo)) return fail(invalid("repo must be in owner/name format"));
  if (!valid_git_branch(request.branch)) return fail(invalid("branch name is invalid"));
  // --from only names the base for a new branch, so it is refused unless --create is set.
  if (!request.from.empty() && !request.create) return fail(invalid("--from requires --create"));
  return request;
}

json::Value request_body(const SwitchRequest& request) {
  json::Value body = json::Value::map({{"branch", request.branch}, {"create", request.create}, {"repo", request.repo}});
  // from is sent only when given, so a switch without it carries just branch, create and repo.
  if (!request.from.empty()) body.set("from", request.from);
  return body;
}

Status switch_workspace(const Context& ctx, const api::Client& client, const output::Writer& out,
                        const SwitchRequest& request) {
  std::string path = request.plan ? "/api/workspaces/switch/plan" : "/api/workspaces/switch";
  auto reply = client.json(ctx, "POST", path, request_body(request));
  if (!reply) return fail(reply.error());
  // The reply is decoded even in JSON mode, so a malformed reply fails there too instead of being
  // passed through.
  auto workspace = decode_workspace(*reply, request.plan);
  if (!workspace) return fail(workspace.error());
  // JSON mode prints the reply itself under "plan" or "workspace", keeping fields and numbers the
  // decoded workspace does not hold; human mode prints the decoded lines.
  if (out.json()) return out.fields(json::Value::map({{request.plan ? "plan" : "workspace", std::move(*reply)}}), {});
  return out.fields(json::Value(), workspace_lines(request.plan, *workspace));
}

}  // namespace

std::unique_ptr<cli::Command> switch_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kSwitch);
  // At most one argument passes parsing; a missing branch is then refused by required inside
  // read_request.
  cmd->args = cli::maximum_args(1);
  auto& flags = cmd->flags();
  flags.add_string("repo", 0, "", "GitHub owner/name");
  flags.add_bool("create", 'c', false, "Create the branch");
  flags.add_string("from", 0, "", "Base branch");
  flags.add_bool("plan", 0, false, "Show actions without changing anything");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto request = read_request(self, args);
    if (!request) return fail(request.error());
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return switch_workspace(c, client, out, *request);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
