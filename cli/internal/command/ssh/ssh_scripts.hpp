// The root scripts that admit the temporary key of `ssh` inside a computer and
// remove it again, and the buffered root execution that runs them.
//
// Only two values from outside enter a script, the key tag and the Base64 text
// of the public key, and both only through shell_quote_always.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace vorn::command {

// The lines that keep every line of the keys file "$auth" but those holding the
// tag, through a temporary file copied back so the file keeps its owner and
// mode. A fresh, empty file is no failure: grep's "nothing kept" counts as success.
std::vector<std::string> ssh_key_filter_lines(std::string_view tag);

// The line that decodes the Base64 text into "$key" and the one that appends
// the key line with the forced command and the tag to "$auth".
std::vector<std::string> ssh_key_append_lines(std::string_view public_key_base64, std::string_view tag);

// Starts the SSH daemon and admits the key for the guest user behind the
// forced-command script; lines joined by line feeds.
std::string install_ssh_key_script(std::string_view public_key_base64, std::string_view tag);
// Removes the tagged line again; a missing keys file is success.
std::string remove_ssh_key_script(std::string_view tag);

struct RootCommandResult {
  std::string stdout_text;
  std::string stderr_text;
  std::int64_t exit_code = 0;
};

// POST <computer path>/exec as root in "/" through /bin/bash (the route's
// 180-second time-out applies). A reply without string stdout and stderr and a
// numeric exit_code is "server returned invalid response: SSH command response".
Result<RootCommandResult> root_command(const Context& ctx, const api::Client& client, std::string_view computer,
                                       std::string_view script);

// Exit code 0 is success; otherwise the script's standard error, trimmed, or
// "failed to install temporary SSH key".
Status install_ssh_key(const Context& ctx, const api::Client& client, std::string_view computer,
                       std::string_view public_key, std::string_view tag);

// Under a context that is never cancelled, so it also runs after Ctrl-C; the
// route time-out still bounds it. Exit code 0 is success; otherwise the trimmed
// standard error, or "cleanup command failed".
Status remove_ssh_key(const api::Client& client, std::string_view computer, std::string_view tag);

}  // namespace vorn::command
