// The commands that change a computer's existence and power: create, start,
// stop and delete.
//
// create, start and stop draw the live elapsed-time line on standard error while
// their request runs, but only when standard output and standard error are both
// consoles and JSON mode is off; otherwise their result is printed as plain
// lines or one JSON object. delete asks before it removes anything, unless
// --force says not to; where no question can be asked (JSON mode, input or output
// not a console) it refuses with confirmation_required instead of guessing.
#pragma once

#include <memory>
#include <string_view>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace vorn::command {

// "create [name]": POST /api/computers with the start-up command, network policy,
// visibility, blank image and time to live that were given.
inline constexpr cli::Summary kCreate{.use = "create [name]", .short_help = "Create a computer", .aliases = {"new", "mkdir"}};
std::unique_ptr<cli::Command> create_command(const Dependencies& deps);

// "start [computer]" and "stop [computer]", one builder: `start` selects waking
// (POST <computer>/start), otherwise archiving (POST <computer>/archive).
inline constexpr cli::Summary kStart{
    .use = "start [computer]", .short_help = "Wake a computer", .aliases = {"wake", "resume"}};
inline constexpr cli::Summary kStop{
    .use = "stop [computer]", .short_help = "Archive a computer", .aliases = {"sleep", "archive"}};
std::unique_ptr<cli::Command> lifecycle_command(const Dependencies& deps, bool start);
std::unique_ptr<cli::Command> start_command(const Dependencies& deps);
std::unique_ptr<cli::Command> stop_command(const Dependencies& deps);

// "delete [computer]": DELETE of the computer after a confirmation.
inline constexpr cli::Summary kDelete{
    .use = "delete [computer]", .short_help = "Delete a computer permanently", .aliases = {"rm", "remove", "rmdir"}};
std::unique_ptr<cli::Command> delete_command(const Dependencies& deps);

// Asks on the command's input and output whether `computer` is to be deleted;
// true when the user confirmed. The prompt's own errors come back unchanged
// (prompt::is_aborted() when the user gave up).
Result<bool> confirm_computer_deletion(const Context& ctx, cli::Command& cmd, std::string_view computer,
                                       const Dependencies& deps);

}  // namespace vorn::command
