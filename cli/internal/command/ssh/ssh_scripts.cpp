/*
 * Builds bash scripts that install or remove a tagged SSH public key in the VM user's
 * authorized_keys file, and runs them as root through the computer's exec endpoint. Both scripts
 * share one filter step that drops every line carrying the tag. Because of that, an install
 * replaces an earlier key with the same tag instead of adding a duplicate. root_command checks the
 * shape of the exec reply, and the two wrappers turn a nonzero exit into an error carrying the
 * script's trimmed stderr.
 */
#include "internal/command/ssh/ssh_scripts.hpp"

#include <cmath>

#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/shell_quote.hpp"
#include "platform/core/env.hpp"
#include "platform/io/base64.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

namespace {

constexpr std::string_view kAuthorizedKeys = "/home/velkin/.ssh/authorized_keys";

// Puts newlines only between lines, so the script has no trailing newline and an empty list gives
// an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
  to.insert(to.end(), lines.begin(), lines.end());
}

}  // namespace

// The tag is matched as a fixed string, so any line containing it anywhere is dropped. Writing
// back with cat into "$auth", instead of moving the temporary file over it, keeps the existing
// file and with it its owner and mode.
std::vector<std::string> ssh_key_filter_lines(std::string_view tag) {
  return {
      "tmp=$(mktemp)",
      // Under pipefail and -e a bare grep that keeps no line would end the script.
      "{ grep -Fv -- " + shell_quote_always(tag) + " \"$auth\" || [ \"$?\" -eq 1 ]; } > \"$tmp\"",
      "cat \"$tmp\" > \"$auth\"",
      "rm -f \"$tmp\"",
  };
}

// The key travels base64-encoded inside single quotes and is decoded on the machine, so its own
// characters never reach the shell unquoted. Each appended line carries a forced command=, so sshd
// runs the session wrapper, and each ends with the tag that the filter step looks for.
std::vector<std::string> ssh_key_append_lines(std::string_view public_key_base64, std::string_view tag) {
  return {
      "key=$(printf %s " + shell_quote_always(public_key_base64) + " | base64 -d)",
      "printf 'command=\"/home/velkin/.velkin/ssh-session\" %s %s\\n' \"$key\" " + shell_quote_always(tag) +
          " >> \"$auth\"",
  };
}

// When no sshd exists, the script exits 127 with a message on stderr, which install_ssh_key then
// reports as the error. The session wrapper runs the client's requested command through a login
// bash when SSH_ORIGINAL_COMMAND is set, and a plain login shell otherwise. The filter runs before
// the append, so a repeated install with one tag leaves a single line.
std::string install_ssh_key_script(std::string_view public_key_base64, std::string_view tag) {
  std::vector<std::string> lines = {
      "set -euo pipefail",
      "if ! command -v sshd >/dev/null 2>&1 && [ ! -x /usr/sbin/sshd ]; then",
      "  echo 'openssh-server is not installed in this VM image' >&2",
      "  exit 127",
      "fi",
      "mkdir -p /run/sshd",
      "if command -v systemctl >/dev/null 2>&1; then",
      "  systemctl start ssh 2>/dev/null || systemctl start sshd 2>/dev/null || /usr/sbin/sshd",
      "else",
      "  /usr/sbin/sshd",
      "fi",
      "install -d -m 755 -o velkin -g velkin /home/velkin/.velkin",
      "cat > /home/velkin/.velkin/ssh-session <<'VELKIN_SSH_SESSION'",
      "#!/bin/bash",
      "set -e",
      "[ -f /home/velkin/.velkin/prompt.sh ] && . /home/velkin/.velkin/prompt.sh",
      "[ -f /home/velkin/.velkin/branch-workspace.sh ] && . /home/velkin/.velkin/branch-workspace.sh",
      "if [ -n \"${SSH_ORIGINAL_COMMAND:-}\" ]; then exec /bin/bash -lc \"$SSH_ORIGINAL_COMMAND\"; fi",
      "exec /bin/bash -l",
      "VELKIN_SSH_SESSION",
      "chown velkin:velkin /home/velkin/.velkin/ssh-session",
      "chmod 755 /home/velkin/.velkin/ssh-session",
      "install -d -m 700 -o velkin -g velkin /home/velkin/.ssh",
      "auth=" + std::string(kAuthorizedKeys),
      "touch \"$auth\"",
      "chown velkin:velkin \"$auth\"",
      "chmod 600 \"$auth\"",
  };
  append(lines, ssh_key_filter_lines(tag));
  append(lines, ssh_key_append_lines(public_key_base64, tag));
  lines.push_back("chown velkin:velkin \"$auth\"");
  lines.push_back("chmod 600 \"$auth\"");
  return join_lines(lines);
}

// A missing authorized_keys file means there is nothing to remove, so the script succeeds without
// creating the file.
std::string remove_ssh_key_script(std::string_view tag) {
  std::vector<std::string> lines = {
      "set -euo pipefail",
      "auth=" + std::string(kAuthorizedKeys),
      "if [ ! -f \"$auth\" ]; then exit 0; fi",
  };
  append(lines, ssh_key_filter_lines(tag));
  lines.push_back("chown velkin:velkin \"$auth\"");
  lines.push_back("chmod 600 \"$auth\"");
  return join_lines(lines);
}

Result<RootCommandResult> root_command(const Context& ctx, const api::Client& client, std::string_view computer,
                                       std::string_view script) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  // The script runs as uid and gid 0 with bash in "/", so the scripts above can write under
  // another user's home and set its ownership.
  auto body = json::Value::map(
      {{"command", std::string(script)}, {"cwd", "/"}, {"gid", 0}, {"shell", "/bin/bash"}, {"uid", 0}});
  auto reply = client.json(ctx, "POST", *path + "/exec", body);
  if (!reply) return fail(reply.error());
  const json::Value* out = reply->find("stdout");
  const json::Value* err = reply->find("stderr");
  const json::Value* code = reply->find("exit_code");
  // A missing or mistyped field, or a non-finite exit code, makes the reply invalid. A finite code
  // is truncated toward zero, so 1.9 becomes 1.
  if (out == nullptr || !out->is_string() || err == nullptr || !err->is_string() || code == nullptr ||
      !code->is_number() || !std::isfinite(code->as_double())) {
    return fail(invalid_response("SSH command response"));
  }
  return RootCommandResult{out->as_string(), err->as_string(), static_cast<std::int64_t>(std::trunc(code->as_double()))};
}

Status install_ssh_key(const Context& ctx, const api::Client& client, std::string_view computer,
                       std::string_view public_key, std::string_view tag) {
  auto result = root_command(ctx, client, computer, install_ssh_key_script(io::base64_encode(public_key), tag));
  if (!result) return fail(result.error());
  if (result->exit_code == 0) return ok();
  std::string_view message = trim_space(result->stderr_text);
  return fail(message.empty() ? std::string("failed to install temporary SSH key") : std::string(message));
}

Status remove_ssh_key(const api::Client& client, std::string_view computer, std::string_view tag) {
  // The background context lets cleanup go ahead even after the command's own context has ended.
  auto result = root_command(Context::background(), client, computer, remove_ssh_key_script(tag));
  if (!result) return fail(result.error());
  if (result->exit_code == 0) return ok();
  std::string_view message = trim_space(result->stderr_text);
  return fail(message.empty() ? std::string("cleanup command failed") : std::string(message));
}

}  // namespace vorn::command
