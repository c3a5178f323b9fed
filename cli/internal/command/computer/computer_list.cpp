#include "internal/command/computer/computer_list.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "internal/command/command.hpp"
#include "internal/command/computer/computers.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/connections/connection_summary.hpp"
#include "internal/command/presentation.hpp"
#include "internal/command/stream_error.hpp"
#include "platform/core/env.hpp"
#include "platform/style/style.hpp"

namespace vorn::command {

namespace {

constexpr std::string_view kComputersPath = "/api/computers";
constexpr std::string_view kComputersLabel = "response.computers";
constexpr int kCellPadding = 3;

// The list moves out of the reply it came in: checked in place, never copied.
json::Value take_computers(json::Value& reply) {
  json::Value* member = reply.find("computers");
  return member == nullptr ? json::Value() : std::move(*member);
}

Result<std::vector<json::Value>> fetch_computers(const Context& ctx, const api::Client& client) {
  auto reply = client.json(ctx, "GET", kComputersPath);
  if (!reply) return fail(reply.error());
  return normalize_computers(take_computers(*reply), kComputersLabel);
}

// Each element as the table and the hints read it.
Result<std::vector<ComputerDisplay>> displays(const std::vector<json::Value>& computers) {
  std::vector<ComputerDisplay> out;
  out.reserve(computers.size());
  for (std::size_t i = 0; i < computers.size(); ++i) {
    std::string label = element_label(kComputersLabel, i);
    if (auto object = api::object(computers[i], label); !object) return fail(object.error());
    auto display = display_computer(computers[i], label);
    if (!display) return fail(display.error());
    out.push_back(std::move(*display));
  }
  return out;
}

style::Style name_style() { return style::Style{.foreground = std::string(palette::kBlue), .bold = true}; }
style::Style running_style() { return style::Style{.foreground = std::string(palette::kGreen)}; }
style::Style header_style() { return style::Style{.foreground = std::string(palette::kGrey), .bold = true}; }

struct Row {
  std::string name, status, access, network, deletes;
};

std::string narrow_layout(const std::vector<Row>& rows, bool color) {
  std::string text;
  for (const auto& row : rows) {
    if (!text.empty()) text.push_back('\n');
    text += styled(color, name_style(), row.name);
    text += "  ";
    text += row.status == "running" ? styled(color, running_style(), row.status) : row.status;
    text += "\n  ";
    text += row.access + " \u00b7 " + row.network;
    if (!row.deletes.empty()) text += " \u00b7 deletes " + row.deletes;
  }
  return text;
}

// Go's float syntax as far as a person would type it: an optional sign, then a
// decimal or hexadecimal number (infinity and NaN read fine and are refused by
// the range check).
std::optional<double> parse_seconds(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() == '+' || rest.front() == '-') return std::nullopt;
  auto format = std::chars_format::general;
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    rest.remove_prefix(2);
    format = std::chars_format::hex;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, format);
  // An out-of-range literal is refused by the range check all the same.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return negative ? -value : value;
}

Status show_computers(const Context& ctx, const api::Client& client, const output::Writer& out,
                      const Dependencies& deps) {
  auto computers = fetch_computers(ctx, client);
  if (!computers) return fail(computers.error());
  if (out.json()) {
    json::Value fields = json::Value::map();
    fields.set("computers", json::Value::array(std::move(*computers)));
    return out.fields(fields, {});
  }

  bool color = color_enabled(deps);
  std::string first = "No computers yet.";
  if (!computers->empty()) {
    auto table = computer_table(*computers, color, writer_width(out.remote_stdout()));
    if (!table) return fail(table.error());
    first = std::move(*table);
  }
  auto hints = computer_next_commands(*computers);
  if (!hints) return fail(hints.error());
  std::string summary = connection_summary(ctx, client);
  return write_human_lines(out.remote_stdout(), {first, "", summary, "", next_line(color, *hints)});
}

}  // namespace

Result<std::string> computer_table(const std::vector<json::Value>& computers, bool color, int width) {
  auto read = displays(computers);
  if (!read) return fail(read.error());

  std::vector<Row> rows;
  bool deletes = false;
  for (const auto& d : *read) {
    Row row{output::safe_text(d.name), output::safe_text(d.status), output::safe_text(d.visibility),
            output::safe_text(d.mode), d.auto_delete_at.empty() ? std::string() : human_timestamp(d.auto_delete_at)};
    deletes = deletes || !d.auto_delete_at.empty();
    rows.push_back(std::move(row));
  }

  std::vector<std::vector<std::string>> cells;
  cells.push_back({"NAME", "STATE", "ACCESS", "NETWORK"});
  if (deletes) cells.front().push_back("DELETES");
  for (const auto& row : rows) {
    cells.push_back({row.name, row.status, row.access, row.network});
    if (deletes) cells.back().push_back(row.deletes);
  }
  std::vector<int> widths(cells.front().size(), 0);
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], style::display_width(line[c]));
  }
  int table_width = 0;
  for (int w : widths) table_width += w + kCellPadding;
  if (width >= 1 && width < table_width) return narrow_layout(rows, color);

  std::string text;
  for (std::size_t r = 0; r < cells.size(); ++r) {
    if (r > 0) text.push_back('\n');
    for (std::size_t c = 0; c < cells[r].size(); ++c) {
      style::Style s;
      if (r == 0) {
        s = header_style();
      } else if (c == 0) {
        s = name_style();
      } else if (c == 1 && cells[r][c] == "running") {
        s = running_style();
      }
      s.width = widths[c];
      s.padding_right = kCellPadding;
      text += styled(color, s, cells[r][c]);
    }
  }
  return text;
}

Result<std::vector<std::string>> computer_next_commands(const std::vector<json::Value>& computers) {
  auto read = displays(computers);
  if (!read) return fail(read.error());
  std::optional<std::string> cd, wake;
  for (const auto& d : *read) {
    std::string_view status = trim_space(d.status);
    if (!cd && status == "running") cd = "cd " + d.name;
    if (!wake && status == "cold") wake = "wake " + d.name;
  }
  std::vector<std::string> hints;
  if (cd) hints.push_back(std::move(*cd));
  if (wake) hints.push_back(std::move(*wake));
  hints.emplace_back("mkdir <name>");
  return hints;
}

Result<std::int64_t> watch_interval(std::string_view text) {
  auto seconds = parse_seconds(text);
  if (!seconds || !std::isfinite(*seconds) || *seconds < 1 || *seconds > 2147483) {
    return fail(invalid("--watch interval must be between 1 and 2147483 seconds"));
  }
  return static_cast<std::int64_t>(*seconds * 1e9);
}

vorn::Error watch_computer_failure(const output::Writer& out, bool wrote_snapshot, const vorn::Error& err) {
  return streamed_error(out, wrote_snapshot, err);
}

Status watch_computers(const Context& ctx, const api::Client& client, const output::Writer& out,
                       std::int64_t interval_ns) {
  const std::chrono::nanoseconds interval(interval_ns);
  bool wrote = false;
  for (;;) {
    auto reply = client.json(ctx, "GET", kComputersPath);
    if (!reply) {
      if (ctx.done()) break;
      return fail(watch_computer_failure(out, wrote, reply.error()));
    }
    auto computers = normalize_computers(take_computers(*reply), kComputersLabel);
    if (!computers) return fail(watch_computer_failure(out, wrote, computers.error()));
    json::Value frame = json::Value::record({{"type", "snapshot"}});
    frame.set("computers", json::Value::array(std::move(*computers)));
    if (auto st = out.json_value(frame); !st) return st;
    if (ctx.wait_for(interval)) break;
    wrote = true;
  }
  (void)out.json_value(error_frame(output::code::kInterrupted, "command interrupted"));
  return fail(output::exit_error(130));
}

std::unique_ptr<cli::Command> list_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kList);
  cmd->args = cli::no_args();
  cmd->flags().add_string("watch", 'w', "", "Refresh interval in seconds");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>&) -> Status {
    std::string watch = self.get_string("watch").value_or(std::string());
    if (watch.empty()) {
      return run(
          self, false,
          [&deps](const Context& c, const api::Client& client, const output::Writer& out) {
            return show_computers(c, client, out, deps);
          },
          deps, ctx);
    }
    auto interval = watch_interval(watch);
    if (!interval) return fail(interval.error());
    if (!writer_json(self)) return fail(invalid("--watch requires --json"));
    std::int64_t ns = *interval;
    return run(
        self, false,
        [ns](const Context& c, const api::Client& client, const output::Writer& out) {
          return watch_computers(c, client, out, ns);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
