/*
 * Implements url: reads a computer's network view and checks public_url and slug with
 * ResponseFields. It then prints a fixed set of fields in JSON mode, or, for people, the URL or a
 * line saying the computer is not published.
 */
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
  // A missing key becomes a null value, so the JSON output always has all five keys.
  return member == nullptr ? json::Value() : *member;
}

Status show_url(const Context& ctx, const api::Client& client, const output::Writer& out,
                const std::string& computer) {
  auto view = get_network(ctx, client, computer);
  if (!view) return fail(view.error());
  ResponseFields fields;
  // ResponseFields gathers problems from each check and status() reports them once both are read;
  // public_url may be absent, slug may not.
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
  // An empty public_url is shown as e.g. "box is not published".
  return out.fields(json::Value(), {public_url.empty() ? slug + " is not published" : public_url});
}

}  // namespace

std::unique_ptr<cli::Command> url_command(const Dependencies& deps) {
  auto cmd = one_computer_command(deps, "url [computer]", "Show a computer's public URL", show_url);
  return cmd;
}

}  // namespace vorn::command
