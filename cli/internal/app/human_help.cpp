/*
 * Builds the plain-text help pages for the command tree: a generated page for one command, a fixed
 * overview for the root, and a grouped catalog of top-level commands. human_help takes the
 * command's structured help from help_document and lays it out with the local trim, pad and rule
 * helpers. It then adds a description and any examples, which it looks up by command path.
 * root_human_help joins the version, the root summary and a fixed table of sections.
 * command_catalog walks a fixed list of groups and looks each name up among the root's visible
 * children, while render_markdown only hands its text to the markdown library at its default
 * width.
 */
#include "internal/app/human_help.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/app/help.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "platform/markdown/markdown.hpp"

namespace vorn::app {
namespace {

// The ASCII whitespace set that trim strips from both ends.
constexpr std::string_view kBlanks = " \t\n\r\v\f";

// An empty or all-blank input gives an empty string, since find_first_not_of then yields npos;
// otherwise it keeps the span from the first to the last non-blank, so "  Run a command  " becomes
// "Run a command".
std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kBlanks);
  return std::string(s.substr(b, e - b + 1));
}

// Pads on the right with spaces up to width and never truncates: a 25-character option name under
// width 16 stays whole and gets only the single separator space the callers add.
std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Each "─" is one character but several UTF-8 bytes, so n counts characters, not the size of the
// result.
std::string rule(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "─";
  return s;
}

// Characters, not bytes, so a rule matches the path it underlines.
std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// ---- fixed texts ----

struct Example {
  // The full command path, compared exactly with the path help_document reports, e.g. "vorn
  // service run".
  std::string_view path;
  std::vector<std::string_view> lines;
};

// Built once on first use; a command whose path has no entry here gets no Examples section.
const std::vector<Example>& examples() {
  static const std::vector<Example> table = {
      {"vorn chat", {"vorn chat \"Show my computers\"", "vorn chat --computer alpha \"Is it healthy?\""}},
      {"vorn create", {"vorn create alpha", "vorn create alpha --ttl 2h"}},
      {"vorn run", {"vorn run alpha \"uname -a\""}},
      {"vorn exec", {"vorn exec alpha -- npm test"}},
      {"vorn service run", {"vorn service run alpha --port 3000 -- npm start"}},
  };
  return table;
}

struct Group {
  std::string_view label;
  std::vector<std::string_view> commands;
};

// The order of groups, and of names within each group, sets the catalog's output order; a name the
// tree lacks is skipped silently.
const std::vector<Group>& catalog_groups() {
  static const std::vector<Group> groups = {
      {"START", {"signup", "login", "chat", "create", "list", "enter"}},
      {"COMPUTERS", {"info", "url", "share", "start", "stop", "delete", "network", "capabilities"}},
      {"WORK", {"run", "exec", "ssh", "terminal", "files", "service", "access", "goal", "proxy"}},
      {"ACCOUNT",
       {"whoami", "logout", "connections", "ssh-keys", "api-keys", "secrets", "codex", "claude", "grok", "pi", "github",
        "integrate", "switch"}},
      {"HELP", {"help", "completion"}},
  };
  return groups;
}

}  // namespace

std::string human_help(const cli::Command& cmd) {
  HelpOutput doc = help_document(cmd);
  std::string page = doc.command + "\n" + rule(characters(doc.command)) + "\n\n" + doc.summary + "\n\nUsage\n  " +
                     doc.usage + "\n";
  // Arguments, options and commands all pad their names to 16 columns, so the briefs line up
  // unless a name reaches 16 characters.
  if (!doc.arguments.empty()) {
    page += "\nArguments\n";
    for (const HelpArgument& a : doc.arguments) page += "  " + pad(a.name, 16) + " " + a.brief + "\n";
  }
  if (!doc.options.empty()) {
    page += "\nOptions\n";
    for (const HelpOption& o : doc.options) page += "  " + pad(o.name, 16) + " " + o.brief + "\n";
  }
  // The header depends on doc.subcommands, but the rows come from cmd.summaries() with hidden
  // children dropped, and each short help is trimmed.
  if (!doc.subcommands.empty()) {
    page += "\nCommands\n";
    for (const cli::Command* c : cmd.summaries()) {
      if (c->hidden) continue;
      page += "  " + pad(c->name(), 16) + " " + trim(c->short_help) + "\n";
    }
  }
  // The long description is trimmed and left out entirely when only blanks remain.
  if (std::string description = trim(cmd.long_help); !description.empty()) page += "\n" + description + "\n";
  // The projection compares each entry's path with the page's command path.
  auto ex = std::ranges::find(examples(), std::string_view(doc.command), &Example::path);
  if (ex != examples().end()) {
    page += "\nExamples\n";
    for (std::string_view line : ex->lines) page += "  " + std::string(line) + "\n";
  }
  return page;
}

std::string root_human_help(const cli::Command& root) {
  struct Row {
    std::string left;
    std::string_view description;
  };
  struct Section {
    std::string_view title;
    std::vector<Row> rows;
  };
  // Left cells are std::string because the SSH row is built at run time from the gateway host;
  // every left cell is padded to 24 columns.
  const std::vector<Section> sections = {
      {"Open",
       {{"vorn", "account shell"},
        {"ssh " + std::string(buildinfo::ssh_gateway_host()), "same shell over SSH"},
        {"vorn <command>", "run one account command"}}},
      {"Account shell",
       {{"ls", "computers and connections"},
        {"vorn connections", "service state and exact next actions"},
        {"cd <computer>", "enter its real Linux terminal"},
        {"mkdir [name]", "create immediately"},
        {"stat <computer>", "show its state"},
        {"rm <computer>", "delete after confirmation"}}},
      {"Inside a computer",
       {{"normal shell commands", "run in its real Linux terminal"},
        {"Ctrl-]", "detach to the account shell"},
        {"exit", "leave the terminal normally"}}},
      {"Help",
       {{"help <command>", "explain a command"},
        {"help commands", "canonical command catalog"},
        {"help reference", "complete offline reference"},
        {"Tab", "complete what you type"}}},
  };

  // A fixed 40-character rule under the version line, and a full stop appended to the root
  // summary.
  std::string page = "vorn " + std::string(buildinfo::version()) + "\n" + rule(40) + "\n\n" +
                     help_document(root).summary + ".\n";
  for (const Section& s : sections) {
    page += "\n" + std::string(s.title) + "\n";
    for (const Row& r : s.rows) page += "  " + pad(r.left, 24) + std::string(r.description) + "\n";
  }
  return page;
}

std::string command_catalog(const cli::Command& root) {
  std::string text = "Canonical commands\n" + rule(40) + "\n";
  for (const Group& g : catalog_groups()) {
    bool first = true;
    for (std::string_view name : g.commands) {
      // By name only: an alias never stands for a command here.
      auto children = root.summaries();
      // Only visible children match, so a hidden command that a group names, such as a hidden ssh,
      // drops out.
      auto it = std::ranges::find_if(children, [&](const cli::Command* c) { return !c->hidden && c->name() == name; });
      if (it == children.end()) continue;
      // The label fills an 11-column cell on the first row found for its group and blanks on the
      // rest, and a group with no match prints nothing, label included; "COMPUTERS" is 9
      // characters, so two spaces follow it, then the name padded to 14 and one space.
      text += pad(first ? g.label : std::string_view(), 11) + pad(name, 14) + " " + trim((*it)->short_help) + "\n";
      first = false;
    }
  }
  text += "\nUse help <command> for details. Aliases stay out of this list.\n";
  return text;
}

// Wraps at the markdown library's default width; the Result passes any library failure back to the
// caller.
Result<std::string> render_markdown(std::string_view markdown) {
  return markdown::render_markdown(markdown, markdown::kDefaultWidth);
}

}  // namespace vorn::app
