// The shared frame of every command: the runner every API-backed action goes
// through, and the one error shape the dispatch prints.
//
// Whatever an action fails with, run() hands back an output::Error or an
// ExitError (command_error): codes from the API survive, a cancellation becomes
// "command interrupted" with status 130, and anything else is an api_error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/api/api.hpp"
#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/dependencies.hpp"
#include "internal/output/output.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"

namespace vorn::command {

// The reply-field readers and the path escaping live with the client, below the
// operator layer that also uses them; the commands name them as their own.
using api::decode_member;
using api::decode_model;
using api::escape_path_segment;
using api::escape_query;
using api::invalid_response;
using api::optional_string;
using api::path_segment;
using api::response_boolean;
using api::response_integer;
using api::response_path_segment;
using api::ResponseFields;

// What an API-backed command does once its flags are read: the root context, the
// client built for this run and the writer of its output.
using ClientAction = std::function<Status(const Context& ctx, const api::Client& client, const output::Writer& out)>;

// Reads --json and --base-url from the command, builds the client (the stored
// login's when stored_only), runs the action and normalises its error.
// `ctx` is the context the parser handed to the command's action.
Status run(cli::Command& cmd, bool stored_only, const ClientAction& action, const Dependencies& deps, const Context& ctx);

// The error as the dispatch prints it: an output::Error or an ExitError.
vorn::Error command_error(const vorn::Error& err);
Status command_error(const Status& status);

// The first error of a command joined with the message of a clean-up that failed
// after it; without a first error, a plain error with the clean-up message.
vorn::Error with_cleanup_failure(const std::optional<vorn::Error>& first, std::string_view cleanup_message);
vorn::Error with_cleanup_failure(const Status& first, std::string_view cleanup_message);

// An invalid_arguments failure with exit status 2.
vorn::Error invalid(std::string message);

// The fields {key: member} of a list command's output, the member moved out of
// the reply it came in (a null when absent) rather than copied.
json::Value moved_member_fields(json::Value& reply, std::string_view key);

// The argument at `position`, trimmed; "<label> is required" when missing or blank.
Result<std::string> required(const std::vector<std::string>& args, std::size_t position, std::string_view label);

// A decimal integer (optional sign, no blanks) greater than 0;
// "<label> must be a positive whole number" otherwise.
Result<std::int64_t> positive_integer(std::string_view text, std::string_view label);

// The command's --json value, false when it cannot be read; for actions that
// decide on JSON output before run() builds the writer.
bool writer_json(const cli::Command& cmd);

// True inside the account shell reached through the service's SSH gateway:
// VORN_SSH is exactly "1" and the API key carries the account-SSH prefix.
bool ssh_account_session(const Env& env);

// Refuses a workstation-only operation inside the account-SSH session.
Status local_only_in_account_ssh(std::string_view operation, const Dependencies& deps);

// The credential in use: "ssh_session", "environment", "api_key" or "session".
Result<std::string> credential_kind(const Env& env);

// Patterns shared by several commands, compiled on first use so that a run that
// needs none of them pays nothing.
struct Patterns {
  Patterns();
  re2::RE2 shell_word;           // a word that needs no shell quoting (whole match)
  re2::RE2 claude_setup_token;   // a Claude setup token anywhere in a text
  re2::RE2 terminal_control;     // one terminal escape sequence anywhere in a text
  re2::RE2 owner_repository;     // an owner/repository pair (whole match)
  re2::RE2 branch_forbidden;     // one character a Git branch name may not hold
};
const Patterns& patterns();

// The providers that the Pi login accepts.
const std::set<std::string, std::less<>>& pi_providers();

}  // namespace vorn::command
