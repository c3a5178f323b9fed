// The account's outside connections: the coding-agent providers and GitHub, in
// one fixed list, each with the command to run next. The same rows feed the
// `connections` command, the account shell's start-up table and the one-line
// summary under the human computer list (connection_summary.hpp).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"
#include "platform/style/style.hpp"

namespace vorn::command {

struct ConnectionRow {
  std::string name;     // "claude", "codex", "pi", "github" or "grok"
  std::string account;  // GitHub rows with an installation: its login; "" otherwise
  std::string state;    // a provider health state, "connected" or "not_connected"
  std::string command;  // what to run next

  // The JSON object, keys sorted, `account` only when there is one.
  json::Value to_json() const;
};

// Always claude, codex, pi, then the GitHub rows (one per installation login in
// byte order, or a single "not connected" row), then grok. Any malformed entry
// fails the whole list with the invalid response naming its field.
Result<std::vector<ConnectionRow>> connection_rows(std::span<const json::Value> provider_credentials,
                                                   std::span<const json::Value> installations);

// The provider credentials and the GitHub installations, read into rows.
Result<std::vector<ConnectionRow>> fetch_connections(const Context& ctx, const api::Client& client);

// "connected", "reconnect", "not connected", or the state with blanks for "_".
std::string connection_state(std::string_view state);

// The state cell's style on top of `base`: green when connected, yellow when a
// reconnect is due, grey otherwise; only the layout without colour.
style::Style connection_state_style(std::string_view shown_state, bool color, const style::Style& base);

// SERVICE, STATE and RUN, every cell padded by three blanks on the right (the
// last one too). When `width` is at least 1 and narrower than that table, each
// row becomes two unpadded lines instead and there is no header. Lines are joined
// by line feeds, without a final one.
std::string connection_table(const std::vector<ConnectionRow>& rows, bool color, int width);

inline constexpr cli::Summary kConnections{.use = "connections", .short_help = "Show account connections"};
std::unique_ptr<cli::Command> connections_command(const Dependencies& deps);

}  // namespace vorn::command
