// Help as pages and as data: the help function every command uses for --help,
// the JSON help document scripts and agents read to discover the tree, and the
// `help` and `completion` commands.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/root.hpp"
#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"

namespace vorn::app {

struct HelpArgument {
  std::string name;
  std::string brief;
  bool optional = false;
  bool variadic = false;
};

struct HelpOption {
  std::string name;                  // "--" and the long name
  std::vector<std::string> aliases;  // "-" and the shorthand; empty when none
  std::string brief;
  bool optional = true;
};

// The JSON help document of one command.
struct HelpOutput {
  std::string command;  // the full path, "vorn files upload"
  std::string summary;
  std::string usage;
  std::vector<HelpArgument> arguments;
  std::vector<HelpOption> options;
  std::vector<std::string> subcommands;  // visible children but help, in registration order
  std::string topic;                     // left out of the JSON when empty
  std::string reference;                 // left out of the JSON when empty
};

// Every "[...]" and "<...>" of a usage line, as arguments: "[-- command...]" is
// the optional variadic `command`, "[local-path]" the optional `local-path` with
// the brief "local path", "<name>" the required `name` ("Computer name").
std::vector<HelpArgument> help_arguments(std::string_view usage);
// Own and inherited flags, sorted by long name, the help flag included (as
// ensure_help_flag() would add it, when the command does not have it yet).
std::vector<HelpOption> help_options(const cli::Command& cmd);
// "vorn files <command>" for a pure group; otherwise the path, the arguments and
// "[options]", with a second line "  <path> <command>" when the command also has
// subcommands.
std::string help_usage(const cli::Command& cmd, const std::vector<HelpArgument>& arguments, bool has_subcommands);
HelpOutput help_document(const cli::Command& cmd);

// The document as a record in its fixed key order.
json::Value help_json(const HelpOutput& doc);
// Compact, HTML characters escaped, one newline after.
Status write_json_help(io::Writer& out, const HelpOutput& doc);

// The help function of the whole tree: the JSON document when the command's
// --json is set, the human page otherwise; write failures go to `state`.
void install_help(cli::Command& root, std::shared_ptr<HelpState> state);

// `help [command...]`: the root's help, the catalog, an offline topic or a
// command's help.
std::unique_ptr<cli::Command> help_command(const command::Dependencies& deps);
// `completion [shell]`: the completion script of the tree for one shell.
std::unique_ptr<cli::Command> completion_command(const command::Dependencies& deps);

}  // namespace vorn::app
