// The argument pre-scans of the dispatch and the value-flag set they rely on.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/cli.hpp"
#include "platform/core/error.hpp"

namespace vorn::app {

// "--name" and "-c" of every flag in the tree that must be followed by a value.
using ValueFlags = std::set<std::string, std::less<>>;

struct CommandArgument {
  std::size_t index = 0;
  std::string value;
};

// Read from a built tree: the account shell's, which has every command anyway.
ValueFlags shell_value_flags(const cli::Command& root);
// The same set for the whole tree, without building it, so a run builds only
// the commands its words select. A test holds it equal to the built tree's.
ValueFlags tree_value_flags();
std::vector<CommandArgument> command_arguments(const std::vector<std::string>& args, const ValueFlags& value_flags);
bool bool_flag_before_dash(const std::vector<std::string>& args, std::string_view flag, const ValueFlags& value_flags);
std::vector<std::string> normalize_bare_watch(const std::vector<std::string>& args, const ValueFlags& value_flags);
std::string nested_help_topic(const std::vector<std::string>& args, const ValueFlags& value_flags);
std::string unknown_help_root(const cli::Command& root, const std::vector<std::string>& args,
                              const ValueFlags& value_flags);

// Any error that reaches the dispatch without a code, as the failure it prints.
Error normalize_error(const Error& err);

}  // namespace vorn::app
