/*
 * Builds the root's top-level commands from one constant table that pairs each command's summary
 * with a plain function that builds the full command. add walks the table in order and, per row,
 * either builds the command at once or registers the summary with a closure that runs the builder
 * later. Sign-up and sign-in share one login builder, told apart by a flag. Each provider row uses
 * its own instance of a template that picks an index into kProviders, so every row holds a
 * function pointer of the same Factory type.
 */
#include "internal/command/top_level.hpp"

#include <cstddef>
#include <memory>

#include "internal/command/account/account_commands.hpp"
#include "internal/command/computer/computer_mutations.hpp"
#include "internal/command/computer/computer_visibility.hpp"
#include "internal/command/computer/computers.hpp"
#include "internal/command/computer/network_command.hpp"
#include "internal/command/computer/workspace_command.hpp"
#include "internal/command/connections/connections.hpp"
#include "internal/command/exec/execution_commands.hpp"
#include "internal/command/files/files_command.hpp"
#include "internal/command/github/github.hpp"
#include "internal/command/goal/goal_command.hpp"
#include "internal/command/operator/chat_command.hpp"
#include "internal/command/provider/provider_commands.hpp"
#include "internal/command/proxy/proxy_agent.hpp"
#include "internal/command/proxy/proxy_command.hpp"
#include "internal/command/secrets/secrets.hpp"
#include "internal/command/service/access.hpp"
#include "internal/command/service/service_command.hpp"
#include "internal/command/ssh/ssh_command.hpp"
#include "internal/command/terminal/terminal_command.hpp"

namespace vorn::command {

namespace {

using Factory = std::unique_ptr<cli::Command> (*)(const Dependencies&);

// Named wrappers rather than lambdas with state: login_command takes true for sign-up and false
// for sign-in, and only a plain function converts to the Factory pointer the table stores.
std::unique_ptr<cli::Command> signup_command(const Dependencies& deps) { return login_command(true, deps); }
std::unique_ptr<cli::Command> sign_in_command(const Dependencies& deps) { return login_command(false, deps); }

// The provider index is a template parameter, so each instance is a separate function with the
// Factory signature; provider_group<2>, for example, builds from kProviders[2] with the default
// login seams.
template <std::size_t I>
std::unique_ptr<cli::Command> provider_group(const Dependencies& deps) {
  return provider_command(kProviders[I], deps, default_provider_login_seams());
}

// One table row: the summary is what deferred registration shows before building, and the factory
// builds the real command from the dependencies.
struct TopLevel {
  const cli::Summary* summary;
  Factory factory;
};

// The order help, completion and the catalog list. A table rather than one call
// per command: registration runs at every Tab, and each page of its code costs
// a page fault there.
constexpr TopLevel kTopLevel[] = {
    {&kSignup, signup_command},
    {&kLogin, sign_in_command},
    {&kLogout, logout_command},
    {&kWhoami, whoami_command},
    {&kCapabilities, capabilities_command},
    {&kApiKeys, api_keys_command},
    {&kBilling, billing_command},
    {&kConnections, connections_command},
    {&kSshKeys, ssh_keys_command},
    {&kChat, chat_command},
    {&kCreate, create_command},
    {&kList, list_command},
    {&kInfo, info_command},
    {&kUrl, url_command},
    {&kShare, share_command},
    {&kStart, start_command},
    {&kStop, stop_command},
    {&kDelete, delete_command},
    {&kNetwork, network_command},
    {&kSwitch, switch_command},
    {&kTerminal, terminal_command},
    {&kEnter, enter_command},
    {&kProviders[0], provider_group<0>},
    {&kProviders[1], provider_group<1>},
    {&kProviders[2], provider_group<2>},
    {&kProviders[3], provider_group<3>},
    {&kSecrets, secrets_command},
    {&kRun, run_command},
    {&kExec, exec_command},
    {&kService, service_command},
    {&kAccess, access_command},
    {&kFiles, files_command},
    {&kGoal, goal_command},
    {&kGithub, github_command},
    {&kIntegrate, integrate_command},
    {&kProxy, proxy_command},
    {&kProxyAgent, proxy_agent_command},
    {&kSsh, ssh_command},
};
// The provider rows are written out for indices 0 to 3. If kProviders changes size, this stops the
// build until the rows match.
static_assert(kProviders.size() == 4, "every provider has its row in kTopLevel");

}  // namespace

void add(cli::Command& root, const Dependencies& deps, Registration registration) {
  for (const TopLevel& command : kTopLevel) {
    // Built: every command is constructed now, in table order.
    if (registration == Registration::Built) {
      root.add(command.factory(deps));
    } else {
      // Deferred: the closure copies deps and the function pointer, so it does not refer to the
      // caller's argument when it finally runs.
      root.add_deferred(*command.summary, [deps, factory = command.factory] { return factory(deps); });
    }
  }
}

}  // namespace vorn::command
