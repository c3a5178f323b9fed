/*
 * Builds the account's fixed list of connection rows from two service replies and shows it as JSON
 * or as a table. fetch_connections requests the provider credentials and then the GitHub
 * installations, checks that each reply's list is an array, and passes both lists to
 * connection_rows. connection_rows checks every entry with the provider commands' readers and lays
 * the rows out in a fixed order. connection_table turns each raw state into its shown word through
 * connection_state, sizes three columns, and falls back to narrow_layout when the table is wider
 * than the terminal. connections_command writes either the rows' JSON or that table.
 */
#include "internal/command/connections/connections.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/provider/provider_commands.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "internal/command/command.hpp"
#include "internal/command/presentation.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {

namespace {

// These labels open every field path in an error message, as in
// "response.provider_credentials[1].provider", so a failure names the exact element.
constexpr std::string_view kCredentialsLabel = "response.provider_credentials";
constexpr std::string_view kInstallationsLabel = "response.installations";
// Three blanks follow every cell, the last column included, so each table line carries trailing
// blanks.
constexpr int kCellPadding = 3;


// For example, element(kInstallationsLabel, 2) gives "response.installations[2]".
std::string element(std::string_view label, std::size_t index) {
  return std::string(label) + "[" + std::to_string(index) + "]";
}

struct ProviderState {
  std::string provider;
  std::string state;
};

// The provider credential record exactly as the provider commands read it,
// reduced to what a row needs: whose it is and its health state.
Result<ProviderState> provider_state(const json::Value& value, const std::string& label) {
  // Errors from either reader are returned as they are, so their field paths stay rooted at
  // `label`.
  auto record = normalize_provider_credential(value, label);
  if (!record) return fail(record.error());
  auto state = provider_health_state(*record, label);
  if (!state) return fail(state.error());
  return ProviderState{json::member_or_null(*record, "provider").as_string(), std::move(*state)};
}

// A provider with no credential gets "not_connected". Only "healthy" gets logout, so "claude"
// healthy gives "vorn claude logout" and "grok" reauth_required gives "vorn grok login". The
// std::less<> comparator lets find take the string_view without building a string.
ConnectionRow provider_row(std::string_view name, const std::map<std::string, std::string, std::less<>>& states) {
  auto it = states.find(name);
  std::string state = it == states.end() ? std::string("not_connected") : it->second;
  // Only a healthy credential is done with; every other state asks for a new login.
  std::string command = "vorn " + std::string(name) + (state == "healthy" ? " logout" : " login");
  return {std::string(name), "", std::move(state), std::move(command)};
}

// Names other than these five are shown as they stand.
std::string service_name(std::string_view name) {
  if (name == "claude") return "Claude Code";
  if (name == "codex") return "Codex";
  if (name == "pi") return "Pi";
  if (name == "github") return "GitHub";
  if (name == "grok") return "Grok";
  return std::string(name);
}

style::Style padded() { return style::Style{.padding_right = kCellPadding}; }
// The header cells are grey, bold and padded like every other cell.
style::Style header_style() {
  style::Style s = padded();
  s.foreground = std::string(palette::kGrey);
  s.bold = true;
  return s;
}
// No padding is set here: cell() adds it in the table, and the narrow layout wants none.
style::Style command_style() { return style::Style{.foreground = std::string(palette::kBlue)}; }

struct Cells {
  std::string service, state, command;
};

// Each row gives two lines: the service, two blanks and the shown state, then the command indented
// by two. There is no header, no column width and no padding. Cells already hold the shown state,
// so row.state is the word the style lookup expects.
std::string narrow_layout(const std::vector<Cells>& rows, bool color) {
  std::string text;
  for (const Cells& row : rows) {
    if (!text.empty()) text.push_back('\n');
    text += styled(color, style::Style{.bold = true}, row.service);
    text += "  ";
    text += connection_state_style(row.state, color, style::Style{}).render(row.state);
    text += "\n  ";
    text += styled(color, command_style(), row.command);
  }
  return text;
}

}  // namespace

// `account` is left out when it is empty, so provider rows and GitHub's not-connected row carry
// three keys.
json::Value ConnectionRow::to_json() const {
  json::Value row = json::Value::map({{"name", name}, {"state", state}, {"command", command}});
  if (!account.empty()) row.set("account", account);
  return row;
}

// Credentials are read into a provider-to-state map first. Installations follow, and each must be
// an object with a non-empty login. The first bad entry stops everything, so no partial list is
// ever returned.
Result<std::vector<ConnectionRow>> connection_rows(std::span<const json::Value> provider_credentials,
                                                   std::span<const json::Value> installations) {
  std::map<std::string, std::string, std::less<>> states;
  for (std::size_t i = 0; i < provider_credentials.size(); ++i) {
    auto read = provider_state(provider_credentials[i], element(kCredentialsLabel, i));
    if (!read) return fail(read.error());
    states[read->provider] = std::move(read->state);  // a later entry replaces an earlier one
  }

  std::vector<std::string> logins;
  for (std::size_t i = 0; i < installations.size(); ++i) {
    const std::string label = element(kInstallationsLabel, i);
    // The object check comes first, so an element like "alpha" fails at "[0]" and not at its login
    // field.
    if (auto object = api::object(installations[i], label); !object) return fail(object.error());
    auto login =
        api::string(json::member_or_null(installations[i], "github_account_login"), label + ".github_account_login");
    if (!login) return fail(login.error());
    logins.push_back(std::move(*login));
  }
  // Byte order puts uppercase first: logins "zeta", "alpha" and "Beta" become Beta, alpha, zeta.
  std::ranges::sort(logins);

  std::vector<ConnectionRow> rows;
  // Providers always come first in this order, whether or not the reply mentions them.
  for (std::string_view name : {"claude", "codex", "pi"}) rows.push_back(provider_row(name, states));
  for (const std::string& login : logins) {
    rows.push_back({"github", login, "connected", "vorn github disconnect " + login});
  }
  // With no installation, one placeholder GitHub row points at the integrate command. Otherwise
  // every GitHub row is "connected".
  if (logins.empty()) rows.push_back({"github", "", "not_connected", "vorn integrate github"});
  rows.push_back(provider_row("grok", states));
  return rows;
}

// Credentials are requested first. If that request fails or is cancelled, the function returns
// before the installations request is ever sent.
Result<std::vector<ConnectionRow>> fetch_connections(const Context& ctx, const api::Client& client) {
  auto credentials = client.json(ctx, "GET", "/api/provider-credentials");
  if (!credentials) return fail(credentials.error());
  auto installations = client.json(ctx, "GET", "/api/github/installations");
  if (!installations) return fail(installations.error());
  // A missing field reads as null and so fails the array check with the list's label.
  auto credential_list = api::array(json::member_or_null(*credentials, "provider_credentials"), kCredentialsLabel);
  if (!credential_list) return fail(credential_list.error());
  auto installation_list = api::array(json::member_or_null(*installations, "installations"), kInstallationsLabel);
  if (!installation_list) return fail(installation_list.error());
  return connection_rows(*credential_list, *installation_list);
}

// Raw states map to words, for example "healthy" to "connected" and "reauth_required" to
// "reconnect". Any other state has every underscore blanked, so "paused_by_owner" becomes "paused
// by owner".
std::string connection_state(std::string_view state) {
  if (state == "healthy" || state == "connected") return "connected";
  if (state == "degraded" || state == "reauth_required") return "reconnect";
  if (state == "not_connected") return "not connected";
  std::string shown(state);
  std::ranges::replace(shown, '_', ' ');
  return shown;
}

// This takes the shown word, not the raw state. styled_style decides what survives when colour is
// off, and the tests show the padding kept and the attributes dropped.
style::Style connection_state_style(std::string_view shown_state, bool color, const style::Style& base) {
  style::Style s = base;
  if (shown_state == "connected") {
    s.foreground = std::string(palette::kGreen);
  } else if (shown_state == "reconnect") {
    s.foreground = std::string(palette::kYellow);
  } else {
    s.foreground = std::string(palette::kGrey);
  }
  return styled_style(color, s);
}

std::string connection_table(const std::vector<ConnectionRow>& rows, bool color, int width) {
  std::vector<Cells> cells;
  cells.reserve(rows.size());
  for (const ConnectionRow& row : rows) {
    std::string service = service_name(row.name);
    if (!row.account.empty()) service += " @" + row.account;
    // Service and command go through safe_text because the account login comes from the server; an
    // escape byte then shows as the text "\x1b".
    cells.push_back({output::safe_text(service), connection_state(row.state), output::safe_text(row.command)});
  }

  // Each column starts at its header's display width and grows to its widest cell.
  std::array<int, 3> widths = {style::display_width("SERVICE"), style::display_width("STATE"),
                               style::display_width("RUN")};
  for (const Cells& row : cells) {
    widths[0] = std::max(widths[0], style::display_width(row.service));
    widths[1] = std::max(widths[1], style::display_width(row.state));
    widths[2] = std::max(widths[2], style::display_width(row.command));
  }
  // Every cell is fixed to its column width and padded by three.
  auto cell = [&](style::Style s, std::size_t column, std::string_view text) {
    s.width = widths[column];
    s.padding_right = kCellPadding;
    return styled(color, s, text);
  };

  std::vector<std::string> lines;
  lines.push_back(cell(header_style(), 0, "SERVICE") + cell(header_style(), 1, "STATE") +
                  cell(header_style(), 2, "RUN"));
  for (const Cells& row : cells) {
    // The state cell takes its colour from the shown word, then gets its column width; padded()
    // supplies the three blanks.
    style::Style state_style = connection_state_style(row.state, color, padded());
    state_style.width = widths[1];
    lines.push_back(cell(style::Style{.bold = true}, 0, row.service) + state_style.render(row.state) +
                    cell(command_style(), 2, row.command));
  }

  // The full table width is measured on the rendered lines. The mixed test table measures 16 + 12
  // + 31 = 59, so a width of 58 switches it to the narrow form.
  int table_width = 0;
  for (const std::string& line : lines) table_width = std::max(table_width, style::display_width(line));
  // A width below 1 counts as unknown, and then the full table is always kept.
  if (width >= 1 && table_width > width) return narrow_layout(cells, color);

  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text.push_back('\n');
    text += line;
  }
  return text;
}

// The command takes no arguments. The action copies deps into its closure, and the inner lambda
// reads them for colour.
std::unique_ptr<cli::Command> connections_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kConnections);
  cmd->args = cli::no_args();
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    return run(
        self, false,
        [&deps](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto rows = fetch_connections(c, client);
          // A failed fetch returns before anything is written, so neither mode prints a partial
          // list.
          if (!rows) return fail(rows.error());
          if (out.json()) {
            json::Value list = json::Value::array();
            for (const ConnectionRow& row : *rows) list.push(row.to_json());
            return out.fields(json::Value::map({{"connections", std::move(list)}}), {});
          }
          // The table is sized to the remote stdout's width, and the header comment of
          // connection_table says it ends without a line feed.
          std::string table = connection_table(*rows, color_enabled(deps), writer_width(out.remote_stdout()));
          return write_human_lines(out.remote_stdout(), {table});
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
