/*
 * Checks the suggestion list on a hand-built tree and on the real root tree.
 */
#include "internal/app/shell_suggestions.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "internal/app/root.hpp"

namespace vorn::app {
namespace {

// Runnable commands get an action returning ok, so they appear as routes; the rest act as bare
// groups.
std::unique_ptr<cli::Command> command(std::string use, bool runnable = true) {
  auto cmd = std::make_unique<cli::Command>(std::move(use));
  if (runnable) cmd->action = [](const Context&, cli::Command&, const std::vector<std::string>&) { return ok(); };
  return cmd;
}

// The tree covers an alias, a group without action whose children still appear, "set <name>"
// listed as "secrets set", a child under a runnable command listed after it, a hidden command
// hiding its child, and a help command that does not repeat "help".
TEST(ShellSuggestions, RoutesInRegistrationOrder) {
  cli::Command root("vorn");
  auto list = command("list");
  list->aliases = {"ls"};
  root.add(std::move(list));
  auto secrets = command("secrets", false);
  secrets->add(command("list"));
  auto set = command("set <name>");
  set->add(command("deep"));
  secrets->add(std::move(set));
  root.add(std::move(secrets));
  auto agent = command("_agent");
  agent->hidden = true;
  agent->add(command("run"));
  root.add(std::move(agent));
  root.add(command("zeta"));
  root.add(command("help [command]"));

  EXPECT_EQ(shell_suggestions(root), (std::vector<std::string>{"help", "list", "secrets list", "secrets set",
                                                               "secrets set deep", "zeta"}));
}

TEST(ShellSuggestions, TheRealTreeHidesItsHiddenCommands) {
  // Default dependencies are enough to build the tree, since no action runs.
  command::Dependencies deps{};
  Root root = new_root(false, deps);
  auto routes = shell_suggestions(*root.command);
  ASSERT_FALSE(routes.empty());
  EXPECT_EQ(routes.front(), "help");
  for (const auto& r : routes) {
    // No route may start with an underscore, and each must appear exactly once.
    EXPECT_FALSE(r.starts_with("_")) << r;
    EXPECT_EQ(std::count(routes.begin(), routes.end(), r), 1) << r;
  }
  EXPECT_NE(std::find(routes.begin(), routes.end(), "list"), routes.end());
}

}  // namespace
}  // namespace vorn::app
