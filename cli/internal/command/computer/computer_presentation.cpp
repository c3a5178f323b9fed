// The human lines built from a computer record: the access block, the create
// summary and the entry banner.
#include <string>
#include <utility>

#include "internal/command/computer/computer_model.hpp"
#include "internal/command/presentation.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {

namespace {

// Any documentation domain does: the row only shows the shape of the command.
constexpr std::string_view kExampleHost = "example.com";

// Blue bold labels. The width is passed straight to the style: access rows pass 6, and the entry
// banner leaves it at 0.
style::Style label_style(int width = 0) {
  return style::Style{.foreground = std::string(palette::kBlue), .bold = true, .width = width};
}
// Grey text, bold for the "Defaults" and "Configure" headings, with width 17 for the hint labels.
style::Style muted_style(bool bold = false, int width = 0) {
  return style::Style{.foreground = std::string(palette::kGrey), .bold = bold, .width = width};
}
style::Style accent_style() { return style::Style{.foreground = std::string(palette::kBlue)}; }

}  // namespace

// Web and Mail rows appear only when their values are non-empty, while the SSH row and the
// configure block always appear. With neither URL nor email, that gives SSH, a blank line,
// Defaults, Configure and five hints, which is 9 lines. Every value from the record is escaped
// before it is joined in.
std::vector<std::string> computer_access_lines(std::string_view raw_name, bool color, const ComputerDisplay& display) {
  // create_lines passes the name as given, so this is where it gets escaped.
  const std::string name = output::safe_text(raw_name);
  const std::string visibility = output::safe_text(display.visibility);
  const std::string mode = output::safe_text(display.mode);
  const std::string url = output::safe_text(display.public_url);
  const std::string email = output::safe_text(display.email);

  // The labels keep a fixed field so the values after them line up.
  auto row = [&](std::string_view label, const std::string& value) {
    return styled(color, label_style(6), label) + value;
  };
  std::vector<std::string> lines;
  if (!url.empty()) lines.push_back(row("Web", url));
  if (!email.empty()) lines.push_back(row("Mail", email));
  lines.push_back(row("SSH", "vorn terminal " + name));
  lines.emplace_back();
  lines.push_back(styled(color, muted_style(true), "Defaults · " + visibility + " access · " + mode + " network"));
  lines.push_back(styled(color, muted_style(true), "Configure"));

  // A fixed order of five hints. The allowlist row uses the sample host only to show the command's
  // shape.
  const std::pair<std::string_view, std::string> hints[] = {
      {"make private", "vorn share private " + name},
      {"make public", "vorn share public " + name},
      {"open network", "vorn network set " + name + " open"},
      {"block network", "vorn network set " + name + " none"},
      {"allowlist", "vorn network set " + name + " allowlist " + std::string(kExampleHost)},
  };
  for (const auto& [label, command] : hints) {
    // Each hint is indented two spaces, followed by a 17-wide label and then the command, with
    // color passed through to both parts.
    lines.push_back("  " + styled(color, muted_style(false, 17), label) + styled(color, accent_style(), command));
  }
  return lines;
}

// The record is validated first under "response.computer", so a bad reply yields an error that
// names the field, and no lines. The access block is always built with color false, and the result
// ends with cd/open suggestions for the new name.
Result<std::vector<std::string>> create_lines(std::string_view name, const json::Value& record) {
  auto display = display_computer(record, "response.computer");
  if (!display) return fail(display.error());
  std::vector<std::string> lines;
  lines.push_back("\u2713 Created " + std::string(name) + " with " + display->visibility + " access and " +
                  display->mode + " outbound network");
  lines.emplace_back();
  for (auto& line : computer_access_lines(name, false, *display)) lines.push_back(std::move(line));
  lines.emplace_back();
  lines.push_back(next_line(false, {"cd " + std::string(name), "open " + std::string(name)}));
  return lines;
}

// The banner is the name followed by " · status", then a blank line, then the access block in the
// caller's color. The name and status are escaped here.
Result<std::vector<std::string>> computer_entry_lines(const json::Value& record, bool color) {
  auto display = display_computer(record, "response.computer");
  if (!display) return fail(display.error());
  const std::string name = output::safe_text(display->name);
  const std::string status = output::safe_text(display->status);
  std::vector<std::string> lines;
  lines.push_back(styled(color, label_style(), name) + styled(color, muted_style(), " · " + status));
  lines.emplace_back();
  for (auto& line : computer_access_lines(name, color, *display)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace vorn::command
