#include <memory>
#include <string>
#include <vector>

#include "internal/command/command.hpp"
#include "internal/command/computer_commands.hpp"
#include "internal/command/computer_record.hpp"
#include "internal/command/response_fields.hpp"

namespace vorn::command {

namespace {

json::Value copied(const json::Value& view, std::string_view key) {
  const json::Value* member = view.find(key);
  return member == nullptr ? json::Value() : *member;
}

Status show_url(const Context& ctx, const api::Client& client, const output::Writer& out,
                const std::string& computer) {
  auto view = get_network(ctx, client, computer);
  if (!view) return fail(view.error());
  ResponseFields fields;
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
  return out.fields(json::Value(), {public_url.empty() ? slug + " is not published" : public_url});
}

}  // namespace

std::unique_ptr<cli::Command> url_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("url [computer]", "Show a computer's public URL");
  cmd->args = cli::maximum_args(1);
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    return run(
        self, false,
        [&args](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto computer = required(args, 0, "computer");
          if (!computer) return fail(computer.error());
          return show_url(c, client, out, *computer);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
