/*
 * Builds the computer commands and a shared wrapper that turns an action on one named computer
 * into a command. computer_commands fixes the order of the top-level list. one_computer_command
 * accepts at most one argument, reads it as the required computer name inside the runner, and
 * passes the client, writer and name to the action. info and url are two such actions: each
 * fetches one record, checks the fields it shows, and prints either JSON or a few human lines.
 */
#include "internal/command/computer/computers.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/computer/computer_mutations.hpp"
#include "internal/command/computer/computer_visibility.hpp"
#include "internal/command/computer/network_command.hpp"
#include "internal/command/computer/workspace_command.hpp"
#include "internal/command/presentation.hpp"
#include "internal/command/terminal/terminal_command.hpp"

namespace vorn::command {

// The push order is the order of the returned list, so moving a line here reorders the commands.
std::vector<std::unique_ptr<cli::Command>> computer_commands(const Dependencies& deps) {
  std::vector<std::unique_ptr<cli::Command>> commands;
  commands.push_back(create_command(deps));
  commands.push_back(list_command(deps));
  commands.push_back(info_command(deps));
  commands.push_back(url_command(deps));
  commands.push_back(share_command(deps));
  commands.push_back(start_command(deps));
  commands.push_back(stop_command(deps));
  commands.push_back(delete_command(deps));
  commands.push_back(network_command(deps));
  commands.push_back(switch_command(deps));
  commands.push_back(terminal_command(deps));
  commands.push_back(enter_command(deps));
  return commands;
}

namespace {

// Both overloads of one_computer_command end up here. The argument rule allows zero or one word,
// so a missing name is reported by required() with its own message rather than by the
// argument-count check.
std::unique_ptr<cli::Command> act_on_one_computer(std::unique_ptr<cli::Command> cmd, const Dependencies& deps,
                                                  ComputerAction action) {
  cmd->args = cli::maximum_args(1);
  // deps and action are captured by value because the lambda is stored on the command and runs
  // after this function has returned.
  cmd->action = [deps, action = std::move(action)](const Context& ctx, cli::Command& self,
                                                   const std::vector<std::string>& args) -> Status {
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          // The name is read inside the runner's callback, so a missing or blank name fails
          // through the same Status path as the action's own faults.
          auto computer = required(args, 0, "computer");
          if (!computer) return fail(computer.error());
          return action(c, client, out, *computer);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> one_computer_command(const Dependencies& deps, std::string use, std::string summary,
                                                   ComputerAction action) {
  return act_on_one_computer(std::make_unique<cli::Command>(std::move(use), std::move(summary)), deps,
                             std::move(action));
}

std::unique_ptr<cli::Command> one_computer_command(const Dependencies& deps, const cli::Summary& summary,
                                                   ComputerAction action) {
  return act_on_one_computer(std::make_unique<cli::Command>(summary), deps, std::move(action));
}

namespace {

Status show_computer(const Context& ctx, const api::Client& client, const output::Writer& out,
                     const std::string& computer) {
  auto record = get_computer(ctx, client, computer);
  if (!record) return fail(record.error());
  // display_computer checks and formats the record before the output mode is chosen, so a
  // malformed record fails under JSON output too.
  auto display = display_computer(*record, "response.computer");
  if (!display) return fail(display.error());
  // JSON output is the record as received, not the display fields.
  if (out.json()) return out.fields(json::Value::map({{"computer", std::move(*record)}}), {});

  std::vector<std::string> lines;
  lines.push_back(display->name + "  " + display->status + "  " + display->visibility);
  const json::Value* id = record->find("id");
  // A record with no id still prints the line, as "ID: " with nothing after it.
  lines.push_back("ID: " + (id != nullptr ? id->as_string() : std::string()));
  if (!display->public_url.empty()) lines.push_back("URL: " + display->public_url);
  if (!display->email.empty()) lines.push_back("Email: " + display->email);
  lines.push_back("Network: " + display->mode);
  if (!display->auto_delete_at.empty()) lines.push_back("Deletes: " + human_timestamp(display->auto_delete_at));
  return out.fields(json::Value(), lines);
}

}  // namespace

std::unique_ptr<cli::Command> info_command(const Dependencies& deps) {
  return one_computer_command(deps, kInfo, show_computer);
}

namespace {

// Returns a copy of the member, or a null value when it is absent, so the JSON reply always
// carries all five keys.
json::Value copied(const json::Value& view, std::string_view key) {
  const json::Value* member = view.find(key);
  return member == nullptr ? json::Value() : *member;
}

Status show_url(const Context& ctx, const api::Client& client, const output::Writer& out,
                const std::string& computer) {
  auto view = get_network(ctx, client, computer);
  if (!view) return fail(view.error());
  ResponseFields fields;
  // public_url may be missing or empty, but slug must be present. Both reads only record faults,
  // and the status check below reports them before anything is printed.
  std::string public_url = fields.optional_text(view->find("public_url"), "response.network.public_url");
  std::string slug = fields.text(view->find("slug"), "response.network.slug");
  if (auto st = fields.status(); !st) return st;

  if (out.json()) {
    return out.fields(json::Value::map({{"id", copied(*view, "id")},
                                        {"slug", copied(*view, "slug")},
                                        {"visibility", copied(*view, "visibility")},
                                        {"public_url", public_url},
                                        {"published_port", copied(*view, "published_port")}}),
                      {});
  }
  // When there is no public URL, the human line names the slug instead: slug "box" gives "box is
  // not published".
  return out.fields(json::Value(), {public_url.empty() ? slug + " is not published" : public_url});
}

}  // namespace

std::unique_ptr<cli::Command> url_command(const Dependencies& deps) {
  return one_computer_command(deps, kUrl, show_url);
}

}  // namespace vorn::command
