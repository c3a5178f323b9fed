// The top-level commands that act on computers, in the order help, completion and
// the account shell's suggestions list them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "internal/output/output.hpp"
#include "platform/cli/cli.hpp"

namespace vorn::command {

// create, list, info, url, share, start, stop, delete, network, switch,
// terminal, enter.
std::vector<std::unique_ptr<cli::Command>> computer_commands(const Dependencies& deps);

inline constexpr cli::Summary kList{.use = "list", .short_help = "List computers", .aliases = {"ls"}};
std::unique_ptr<cli::Command> list_command(const Dependencies& deps);
inline constexpr cli::Summary kInfo{.use = "info [computer]", .short_help = "Show one computer", .aliases = {"show", "stat"}};
std::unique_ptr<cli::Command> info_command(const Dependencies& deps);
inline constexpr cli::Summary kUrl{.use = "url [computer]", .short_help = "Show a computer's public URL"};
std::unique_ptr<cli::Command> url_command(const Dependencies& deps);

// What a command about one named computer does once the name is read.
using ComputerAction = std::function<Status(const Context& ctx, const api::Client& client,
                                            const output::Writer& out, const std::string& computer)>;
// A command whose one argument names the computer ("computer is required" when
// missing or blank), run through the runner.
std::unique_ptr<cli::Command> one_computer_command(const Dependencies& deps, std::string use, std::string summary,
                                                   ComputerAction action);
std::unique_ptr<cli::Command> one_computer_command(const Dependencies& deps, const cli::Summary& summary,
                                                   ComputerAction action);

}  // namespace vorn::command
