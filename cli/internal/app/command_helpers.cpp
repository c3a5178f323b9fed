/*
 * Pre-scans the raw argument words before the command tree parses them, and turns uncoded parser
 * errors into coded failures. Every scan stops at the first "--". Every scan also steps over the
 * word after any flag of a ValueFlags set written without "=", so a flag's value is never read as
 * a command name or a flag. command_arguments does this walk, and the other scans reuse it or
 * repeat it. The value-flag set comes either from walking a built tree or from a fixed table that
 * a test holds equal to it. normalize_error kebab-cases flag names in parser text and shortens
 * unknown-command messages.
 */
#include "internal/app/command_helpers.hpp"

#include <functional>
#include <iterator>

#include "internal/output/output.hpp"

namespace vorn::app {
namespace {

// Index of the first "--", or the size when there is none; no scan reads the words from there on.
std::size_t dash_end(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") return i;
  }
  return args.size();
}

bool takes_next(std::string_view word, const ValueFlags& value_flags) {
  // A "--flag=value" word carries its own value, so only the bare form consumes the next word.
  return word.find('=') == std::string_view::npos && value_flags.contains(word);
}

bool is_help_flag(std::string_view w) { return w == "--help" || w == "-h"; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Flag names a parser writes in camel case, shown in the command line's kebab case.
std::string kebab_flags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Only a "--" directly followed by a letter starts a flag name, and each capital in it becomes
    // a dash and its lower case: "--baseURL" gives "--base-u-r-l". In "---Ab" the first dash is
    // copied alone and "--Ab" then gives "---ab", so "----ab" in all; single-dash words such as
    // "-Cd" are copied unchanged.
    if (i + 2 < text.size() && text[i] == '-' && text[i + 1] == '-' && is_ascii_letter(text[i + 2])) {
      out.append("--");
      std::size_t j = i + 2;
      // The name runs over letters and digits only, so "--x9Y" gives "--x9-y", and copying resumes
      // at the first other character.
      for (; j < text.size() && (is_ascii_letter(text[j]) || is_ascii_digit(text[j])); ++j) {
        char c = text[j];
        if (c >= 'A' && c <= 'Z') {
          out.push_back('-');
          out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
          out.push_back(c);
        }
      }
      i = j;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Every value-taking flag of the tree, long names and shorthands.
constexpr std::string_view kTreeValueFlags[] = {
    "--after", "--allow-host", "--api-key", "--base-url", "--before", "--command", "--computer",
    "--content", "--conversation", "--cwd", "--email", "--env", "--env-file", "--from", "--gid",
    "--input", "--limit", "--mode", "--network", "--output", "--port", "--proxy", "--repo",
    "--session", "--shell", "--since", "--tail", "--through", "--timeout", "--ttl", "--uid",
    "--visibility", "--watch", "-i", "-o", "-w",
};

}  // namespace

ValueFlags tree_value_flags() { return ValueFlags(std::begin(kTreeValueFlags), std::end(kTreeValueFlags)); }

ValueFlags shell_value_flags(const cli::Command& root) {
  ValueFlags set;
  std::function<void(const cli::Command&)> visit = [&](const cli::Command& cmd) {
    // Own and persistent flags are both read. An inherited flag is reached as a persistent flag of
    // the ancestor that defines it. Boolean flags are dropped because they never consume the next
    // word.
    for (const cli::FlagSet* fs : {&cmd.flags(), &cmd.persistent_flags()}) {
      for (const cli::Flag* f : fs->all()) {
        if (!f->takes_value()) continue;
        set.insert("--" + f->name);
        // A shorthand of 0 means the flag has none, so only the long name is added.
        if (f->shorthand != 0) set.insert(std::string("-") + f->shorthand);
      }
    }
    // Every child is visited, hidden ones included, so the set spans the whole tree.
    for (const cli::Command* child : cmd.children()) visit(*child);
  };
  visit(root);
  return set;
}

// Each word keeps its position in args, so words after a skipped value report their original
// index: "a --name v b" yields indices 0, 1 and 3.
std::vector<CommandArgument> command_arguments(const std::vector<std::string>& args, const ValueFlags& value_flags) {
  std::vector<CommandArgument> out;
  std::size_t end = dash_end(args);
  for (std::size_t i = 0; i < end; ++i) {
    out.push_back({i, args[i]});
    // A value flag that is last, or right before "--", consumes nothing and is kept on its own.
    if (takes_next(args[i], value_flags) && i + 1 < end) ++i;
  }
  return out;
}

// The last mention before "--" wins. "--flag", or "=" with 1/t/T/true/True/TRUE, sets it, and the
// matching false spellings clear it. Any other "=" text leaves the earlier result. Words consumed
// as values of other flags are never seen.
bool bool_flag_before_dash(const std::vector<std::string>& args, std::string_view flag, const ValueFlags& value_flags) {
  bool result = false;
  for (const auto& a : command_arguments(args, value_flags)) {
    std::string_view w = a.value;
    if (w == flag) {
      result = true;
      continue;
    }
    if (w.size() > flag.size() && w.starts_with(flag) && w[flag.size()] == '=') {
      std::string_view rest = w.substr(flag.size() + 1);
      if (rest == "1" || rest == "t" || rest == "T" || rest == "TRUE" || rest == "true" || rest == "True") {
        result = true;
      } else if (rest == "0" || rest == "f" || rest == "F" || rest == "FALSE" || rest == "false" || rest == "False") {
        result = false;
      }
    }
  }
  return result;
}

// Only the first bare --watch or -w is rewritten, and only in a copy; without one the input comes
// back unchanged.
std::vector<std::string> normalize_bare_watch(const std::vector<std::string>& args, const ValueFlags& value_flags) {
  std::size_t end = dash_end(args);
  for (std::size_t i = 0; i < end; ++i) {
    std::string_view w = args[i];
    if (w == "--watch" || w == "-w") {
      // A watch flag counts as bare when nothing follows it before "--", or when the next word is
      // one of the listed global flags. A following number such as "--watch 5" is left for the
      // parser.
      bool rewrite = i + 1 == end;
      if (!rewrite) {
        std::string_view next = args[i + 1];
        rewrite = next == "--json" || next == "--base-url" || next == "--help" || next == "-h" || next == "--version" ||
                  next.starts_with("--json=") || next.starts_with("--base-url=");
      }
      if (rewrite) {
        std::vector<std::string> out = args;
        out[i] = "--watch=2";
        return out;
      }
      // The next word is not skipped, so in "-w -w" the first is kept and the second, now last, is
      // rewritten.
      continue;
    }
    // Values of other flags are stepped over, so in "--name -w" the -w is left alone.
    if (takes_next(w, value_flags)) ++i;
  }
  return args;
}

std::string nested_help_topic(const std::vector<std::string>& args, const ValueFlags& value_flags) {
  bool help = false;
  std::vector<std::string_view> words;
  auto list = command_arguments(args, value_flags);
  for (const auto& a : list) {
    if (is_help_flag(a.value)) help = true;
    if (!a.value.starts_with('-')) words.push_back(a.value);
  }
  // Matches "X help" plus a help flag with X not itself "help", as in "list help -h" giving "list
  // help"; otherwise the result is empty.
  if (help && words.size() >= 2 && words[0] != "help" && words[1] == "help") return std::string(words[0]) + " help";
  return {};
}

std::string unknown_help_root(const cli::Command& root, const std::vector<std::string>& args,
                              const ValueFlags& value_flags) {
  auto list = command_arguments(args, value_flags);
  bool help = false;
  // The help flag may stand anywhere before "--", so the whole list is checked for it first.
  for (const auto& a : list) help = help || is_help_flag(a.value);
  if (!help) return {};
  for (const auto& a : list) {
    if (a.value.starts_with('-')) continue;
    if (a.value == "help") return {};
    for (const cli::Command* child : root.summaries()) {
      // Hidden children and aliases count too, since summaries() is searched by name or alias.
      if (child->has_name_or_alias(a.value)) return {};
    }
    // Only the first positional word is judged; an empty result means it is known, is "help", or
    // there is none.
    return a.value;
  }
  return {};
}

Error normalize_error(const Error& err) {
  // An error that already carries an output::Error keeps its code, exit code and status, even when
  // wrapped.
  if (const auto* out = err.find<output::Error>()) return output::make_error(*out);
  std::string text = kebab_flags(err.text());
  if (text.starts_with("unknown command ")) {
    auto first = text.find('"');
    if (first != std::string::npos) {
      auto second = text.find('"', first + 1);
      // With no closing quote the name runs to the end, so "unknown command \"open" names `open`;
      // without any quote the text is kept as it is.
      std::string name = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      text = "No command registered for `" + name + "`";
    }
  }
  // Every other error becomes invalid_arguments with exit code 2.
  return output::make_error(std::move(text), output::code::kInvalidArguments, 2);
}

}  // namespace vorn::app
