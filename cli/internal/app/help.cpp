/*
 * Builds help for a command tree from one data record, HelpOutput. help_document fills it from the
 * command's usage line, own and inherited flags and visible children, and help_json turns it into
 * JSON. install_help puts one function on the root that every --help and help() goes through; it
 * picks JSON or a human page by the command's --json and stores the write status in shared
 * HelpState. help_command and completion_command are the actions of `help` and `completion`.
 * `help` tries the catalog, then offline reference topics, then a command's own page.
 */
#include "internal/app/help.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/app/human_help.hpp"
#include "internal/help/reference.hpp"
#include "internal/output/output.hpp"
#include "platform/cli/completion.hpp"

namespace vorn::app {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";
constexpr std::string_view kBrackets = "[]<>";

// Strips chars from both ends; a string made only of them gives an empty view.
std::string_view trim(std::string_view s, std::string_view chars = kBlanks) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// item is a whole bracketed run; only its last blank-separated word becomes the name, so "[--watch
// seconds]" gives `seconds` and "<a b>" gives `b`.
HelpArgument argument_of(std::string_view item) {
  HelpArgument arg;
  arg.optional = item.front() == '[';
  // Every bracket at either end goes, so "[[nested]" yields "nested".
  std::string_view inner = trim(item, kBrackets);
  // Dropping a leading "--" turns "[-- command...]" into "command..." once trimmed.
  if (inner.starts_with("--")) inner.remove_prefix(2);
  inner = trim(inner);
  auto last_blank = inner.find_last_of(kBlanks);
  std::string word(last_blank == std::string_view::npos ? inner : inner.substr(last_blank + 1));
  // A trailing "..." marks the argument variadic and is cut from the name: "command..." gives
  // `command`.
  if (word.size() > 2 && word.ends_with("...")) {
    arg.variadic = true;
    word.resize(word.size() - 3);
  }
  if (word == "name") {
    arg.brief = "Computer name";
  } else {
    arg.brief = word;
    std::ranges::replace(arg.brief, '-', ' ');
  }
  arg.name = std::move(word);
  return arg;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// An empty result from get_bool counts as not JSON.
bool json_mode(const cli::Command& cmd) { return cmd.get_bool("json").value_or(false); }

json::Value argument_json(const HelpArgument& a) {
  return json::Value::record({{"name", a.name}, {"brief", a.brief}, {"optional", a.optional}, {"variadic", a.variadic}});
}

// The aliases key appears only for a flag with a shorthand, so long-only flags carry just name,
// brief and optional.
json::Value option_json(const HelpOption& o) {
  json::Value v = json::Value::record({{"name", o.name}});
  if (!o.aliases.empty()) {
    json::Value aliases = json::Value::array();
    for (const auto& a : o.aliases) aliases.push(a);
    v.set("aliases", std::move(aliases));
  }
  v.set("brief", o.brief);
  v.set("optional", o.optional);
  return v;
}

}  // namespace

std::vector<HelpArgument> help_arguments(std::string_view usage) {
  std::vector<HelpArgument> out;
  for (std::size_t i = 0; i < usage.size(); ++i) {
    char open = usage[i];
    // Each opening bracket is paired with the first later closer of its own kind. An unclosed or
    // empty pair is skipped one character on, so "[unclosed <ok>" still yields `ok` and "[] <>"
    // yields nothing.
    if (open != '[' && open != '<') continue;
    std::size_t close = usage.find(open == '[' ? ']' : '>', i + 1);
    if (close == std::string_view::npos || close == i + 1) continue;
    out.push_back(argument_of(usage.substr(i, close - i + 1)));
    // Resuming after the closer keeps brackets inside an item from opening another: in
    // "[[nested]]" the inner "[" belongs to the first item and the last "]" is passed over.
    i = close;
  }
  return out;
}

std::vector<HelpOption> help_options(const cli::Command& cmd) {
  struct Entry {
    char shorthand;
    std::string usage;
  };
  std::map<std::string, Entry> by_name;  // byte order of the long names
  // emplace keeps the first entry of a name, so an own flag wins over an inherited flag of the
  // same name.
  for (const cli::Flag* f : cmd.own_flags()) by_name.emplace(f->name, Entry{f->shorthand, f->usage});
  for (const cli::Flag* f : cmd.inherited_flags()) by_name.emplace(f->name, Entry{f->shorthand, f->usage});
  if (cmd.flag("help") == nullptr) {
    // The flag execute() gives every command it selects, listed before it exists.
    std::string n = cmd.name();
    // The listed help flag takes -h only when no other flag holds that shorthand; its brief names
    // the command, or "this command" when the name is empty.
    by_name.emplace("help", Entry{cmd.flag_shorthand('h') == nullptr ? 'h' : '\0',
                                  "help for " + (n.empty() ? std::string("this command") : n)});
  }
  std::vector<HelpOption> out;
  out.reserve(by_name.size());
  for (auto& [name, e] : by_name) {
    // Every option is marked optional.
    HelpOption o{"--" + name, {}, std::move(e.usage), true};
    if (e.shorthand != 0) o.aliases.push_back(std::string("-") + e.shorthand);
    out.push_back(std::move(o));
  }
  return out;
}

std::string help_usage(const cli::Command& cmd, const std::vector<HelpArgument>& arguments, bool has_subcommands) {
  std::string path = cmd.command_path();
  // A command with children and no action of its own is a pure group, shown only as "path
  // <command>".
  if (has_subcommands && !cmd.action) return path + " <command>";
  std::string usage = path;
  for (const auto& a : arguments) {
    std::string name = a.variadic ? a.name + "..." : a.name;
    usage += a.optional ? " [" + name + "]" : " <" + name + ">";
  }
  usage += " [options]";
  // A command with both an action and children gets the group form as a second usage line.
  if (has_subcommands) usage += "\n  " + path + " <command>";
  return usage;
}

HelpOutput help_document(const cli::Command& cmd) {
  HelpOutput doc;
  doc.arguments = help_arguments(cmd.use);
  doc.options = help_options(cmd);
  // Headers are all a listing reads, so a deferred command stays unbuilt.
  for (const cli::Command* child : cmd.summaries()) {
    // Hidden children and the help command are left out of the listing.
    if (child->hidden || child->name() == "help") continue;
    doc.subcommands.push_back(child->name());
  }
  std::string_view summary = trim(cmd.short_help);
  // A blank or empty short help falls back to a fixed summary; otherwise the trimmed text is used.
  doc.summary = summary.empty() ? "Vorn Computers command help" : std::string(summary);
  doc.command = cmd.command_path();
  // Usage comes last because it depends on whether any visible subcommand was found.
  doc.usage = help_usage(cmd, doc.arguments, !doc.subcommands.empty());
  return doc;
}

json::Value help_json(const HelpOutput& doc) {
  json::Value arguments = json::Value::array();
  for (const auto& a : doc.arguments) arguments.push(argument_json(a));
  json::Value options = json::Value::array();
  for (const auto& o : doc.options) options.push(option_json(o));
  json::Value subcommands = json::Value::array();
  for (const auto& s : doc.subcommands) subcommands.push(s);
  json::Value v = json::Value::record({{"success", true},
                                       {"command", doc.command},
                                       {"summary", doc.summary},
                                       {"usage", doc.usage},
                                       {"arguments", std::move(arguments)},
                                       {"options", std::move(options)},
                                       {"subcommands", std::move(subcommands)}});
  // topic and reference follow subcommands, so when present they close the record in that order.
  if (!doc.topic.empty()) v.set("topic", doc.topic);
  if (!doc.reference.empty()) v.set("reference", doc.reference);
  return v;
}

Status write_json_help(io::Writer& out, const HelpOutput& doc) { return output::write_json(out, help_json(doc), true); }

void install_help(cli::Command& root, std::shared_ptr<HelpState> state) {
  // The state is shared with the caller, so a failed page write stays visible after this function,
  // which returns nothing, has run.
  root.set_help_function([state = std::move(state)](cli::Command& target) {
    target.ensure_help_flag();
    Status st = json_mode(target)
                    ? write_json_help(target.out(), help_document(target))
                    : target.out().write(target.parent() == nullptr ? root_human_help(target) : human_help(target));
    state->record(st);
  });
}

std::unique_ptr<cli::Command> help_command(const command::Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("help [command...]", "Explain a command or offline topic");
  cmd->args = cli::arbitrary_args();
  cmd->action = [deps](const Context&, cli::Command& self, const std::vector<std::string>& words) -> Status {
    cli::Command& root = self.root();
    const bool json = json_mode(self);
    output::Writer writer(*deps.out, *deps.err, json);
    // Bare `help` shows the root's page through the installed help function.
    if (words.empty()) {
      root.help();
      return ok();
    }
    // "commands" is taken as the catalog before any topic or command lookup.
    if (words.size() == 1 && words[0] == "commands") {
      if (!json) return deps.out->write(command_catalog(root));
      HelpOutput doc = help_document(root);
      doc.topic = "commands";
      return writer.json_value(help_json(doc));
    }
    // A single word is tried as an offline topic before it is tried as a command, so a topic hides
    // a command of the same name.
    if (words.size() == 1) {
      if (auto text = help::reference(words[0])) {
        if (json) {
          // The topic document is the help command's own document with topic and reference added.
          HelpOutput doc = help_document(self);
          doc.topic = words[0];
          doc.reference = std::move(*text);
          return writer.json_value(help_json(doc));
        }
        // On a terminal the topic is rendered as markdown; when rendering gives nothing, the plain
        // text below is written instead.
        if (deps.output_tty) {
          if (auto rendered = render_markdown(*text)) return deps.out->write(*rendered);
        }
        // A section cut out of the document lacks the line feed that the next
        // heading took with it; the page still ends with one.
        if (!text->ends_with('\n')) text->push_back('\n');
        return deps.out->write(*text);
      }
    }
    auto [found, rest] = root.find(words);
    // The words must resolve fully to a command below the root. A lone unknown word stays at the
    // root, and extra words leave a remainder; both are refused with exit 2.
    if (found == &root || !rest.empty()) {
      return fail(output::make_error("unknown command or help topic: " + join(words), output::code::kInvalidArguments, 2));
    }
    found->ensure_help_flag();
    found->help();
    return ok();
  };
  return cmd;
}

std::unique_ptr<cli::Command> completion_command(const command::Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("completion [shell]", "Print a shell completion script");
  cmd->args = cli::exact_args(1);
  cmd->action = [deps](const Context&, cli::Command& self, const std::vector<std::string>& words) -> Status {
    const std::string& shell = words.front();
    // Only these four shells are accepted; anything else fails with exit 2 before a script is
    // built.
    if (shell != "bash" && shell != "zsh" && shell != "fish" && shell != "powershell") {
      return fail(output::make_error("unsupported completion shell: " + shell, output::code::kInvalidArguments, 2));
    }
    auto script = cli::completion_script(self.root(), shell, shell != "powershell");
    if (!script) return fail(script.error());
    const bool json = json_mode(self);
    if (!json) return deps.out->write(*script);
    // The JSON record holds the same script text the plain form prints, under "script".
    return output::Writer(*deps.out, *deps.err, json)
        .json_value(json::Value::record({{"success", true}, {"shell", shell}, {"script", std::move(*script)}}));
  };
  return cmd;
}

}  // namespace vorn::app
