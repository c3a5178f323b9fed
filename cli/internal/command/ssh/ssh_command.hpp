// `ssh`: the computer in the workstation's OpenSSH client, through a throw-away
// key, a loopback proxy to the computer's port 22 and a guest key line, all of
// them removed again on every way out. The exit status is ssh's own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"
#include "platform/sys/process.hpp"

namespace vorn::command {

inline constexpr cli::Summary kSsh{.use = "ssh [computer] [-- ssh-arguments...]", .short_help = "Open a computer through OpenSSH"};
std::unique_ptr<cli::Command> ssh_command(const Dependencies& deps);

// Opens the computer, named by its slug, with the words after it on the command line.
Status run_ssh_session(const Context& ctx, const api::Client& client, const std::string& slug,
                       const std::vector<std::string>& words, const Dependencies& deps);

struct SSHArguments {
  std::vector<std::string> options;
  std::vector<std::string> remote;
};

// The ssh options before the remote command: up to a "--" (dropped), or up to
// the first word that does not begin with "-" or is exactly "-"; an option that
// takes its value from the next word takes that word along.
SSHArguments split_ssh_arguments(const std::vector<std::string>& words);

// Whether the option's value is the next word: the first of `letters` found
// from the word's second character on is its last character.
bool ssh_option_takes_value(std::string_view word, std::string_view letters);

// Every variable of the snapshot as "NAME=value", in byte order of the names.
std::vector<std::string> environment_values(const Env& env);

// A path as one value of an ssh configuration line: "%" doubled (ssh expands
// % tokens there), and in double quotes with "\" and '"' escaped when it holds
// a blank or a quote (ssh splits such values at blanks). A path ssh would
// change in any other way (a control character, "${", which it expands from
// the environment with no way to escape it) is refused.
Result<std::string> ssh_config_path(std::string_view path);

// The private key as ssh takes it: "-i" and the path. ssh looks an -i path up
// as given but then expands its % tokens, so a path holding "%" works neither
// as it is nor doubled; that one goes as "-o" and "IdentityFile=" with the
// configuration value of ssh_config_path.
Result<std::vector<std::string>> ssh_identity_arguments(std::string_view key_path);

// The whole ssh command line after the program: the identity, the port, the
// fixed options, the user's options, the guest user at the loopback address and,
// with remote words, one argument with each word single-quoted.
std::vector<std::string> ssh_arguments(const std::vector<std::string>& identity, int port,
                                       std::string_view known_hosts_value, const SSHArguments& user);

// Runs the program with the snapshot's environment and the command's standard
// streams (descriptors are handed on; other streams become /dev/null). Exit 0
// is success, another status an ExitError with it (-1 after a signal). When the
// context ends first, the child is stopped (terminate_started_process), the
// console attributes of standard input saved before the start are put back, and
// the result is an ExitError with 130.
Status run_child(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 const Dependencies& deps);

// SIGTERM (ssh puts the terminal back then), and SIGKILL if it has not ended
// within 2 seconds; returns once the child has ended.
void terminate_started_process(sys::Child& child);

}  // namespace vorn::command
