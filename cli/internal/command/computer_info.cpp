/*
 * Implements info: fetches one computer, checks that it can be displayed, and prints the record in
 * JSON mode or a short human summary otherwise.
 */
#include <memory>
#include <string>
#include <vector>

#include "internal/command/command.hpp"
#include "internal/command/computer_commands.hpp"
#include "internal/command/computer_record.hpp"
#include "internal/command/presentation.hpp"

namespace vorn::command {

namespace {

Status show_computer(const Context& ctx, const api::Client& client, const output::Writer& out,
                     const std::string& computer) {
  auto record = get_computer(ctx, client, computer);
  if (!record) return fail(record.error());
  auto display = display_computer(*record, "response.computer");
  // Display is checked before the JSON branch, so JSON mode also fails on a record that cannot be
  // shown.
  if (!display) return fail(display.error());
  if (out.json()) return out.fields(json::Value::map({{"computer", std::move(*record)}}), {});

  std::vector<std::string> lines;
  // The header line puts two spaces between fields, e.g. "box  running  private".
  lines.push_back(display->name + "  " + display->status + "  " + display->visibility);
  const json::Value* id = record->find("id");
  // The ID comes from the record itself and is printed empty when the record has none.
  lines.push_back("ID: " + (id != nullptr ? id->as_string() : std::string()));
  if (!display->public_url.empty()) lines.push_back("URL: " + display->public_url);
  if (!display->email.empty()) lines.push_back("Email: " + display->email);
  // Network is always printed; URL, Email and Deletes appear only when they are set.
  lines.push_back("Network: " + display->mode);
  if (!display->auto_delete_at.empty()) lines.push_back("Deletes: " + human_timestamp(display->auto_delete_at));
  return out.fields(json::Value(), lines);
}

}  // namespace

std::unique_ptr<cli::Command> info_command(const Dependencies& deps) {
  auto cmd = one_computer_command(deps, "info [computer]", "Show one computer", show_computer);
  cmd->aliases = {"show", "stat"};
  return cmd;
}

}  // namespace vorn::command
