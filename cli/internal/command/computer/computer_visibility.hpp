// Who can reach a computer's public address: anyone with the link ("public") or
// only authorized members of the account ("private").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "internal/output/output.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace vorn::command {

// "share [computer]" with "public [computer]" and "private [computer]". Bare, it
// asks on a console which of the two it should be; elsewhere it refuses, naming
// both subcommands.
inline constexpr cli::Summary kShare{.use = "share [computer]", .short_help = "Set computer visibility"};
std::unique_ptr<cli::Command> share_command(const Dependencies& deps);

// PUT <computer>/visibility with {"visibility": word}; prints the updated record
// (JSON) or "✓ <slug of the reply> is now <word>".
Status set_visibility(const Context& ctx, const api::Client& client, const output::Writer& out,
                      const std::string& computer, std::string_view word);

// The three-way question on the command's input and output: "private",
// "public", or "" for Cancel. The prompt's own errors come back unchanged
// (prompt::is_aborted() when the user gave up).
Result<std::string> choose_visibility(const Context& ctx, cli::Command& cmd, std::string_view computer,
                                      const Dependencies& deps);

}  // namespace vorn::command
