/*
 * Lists the shell's suggested routes by a depth-first walk of the command tree from a list holding
 * only "help". Children are visited in the order children() gives, a hidden child is skipped with
 * its whole subtree, and only commands with an action are added; groups without one still pass
 * their route down.
 */
#include "internal/app/shell_suggestions.hpp"

#include <algorithm>

namespace vorn::app {

namespace {

void walk(const cli::Command& cmd, const std::string& parent, std::vector<std::string>& routes) {
  for (const cli::Command* child : cmd.children()) {
    if (child->hidden) continue;
    const std::string route = parent.empty() ? child->name() : parent + " " + child->name();
    // A linear search drops duplicates, so a runnable "help [command]" child, named "help", is not
    // added twice.
    if (child->action && std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(route);
    walk(*child, route, routes);
  }
}

}  // namespace

std::vector<std::string> shell_suggestions(const cli::Command& root) {
  std::vector<std::string> routes = {"help"};
  walk(root, "", routes);
  return routes;
}

}  // namespace vorn::app
