// Command-line parser.
//
// A tree of commands with aliases, hidden commands, positional-argument rules,
// local and persistent flags (string, integer, boolean, repeatable string, with
// one-letter shorthands), a replaceable help function and help command, and the
// help flag on every command. Registration order is kept everywhere: children,
// flags, help listings.
//
// Syntax accepted: --flag=value, --flag value, -f value, -fvalue, -f=value,
// grouped boolean shorthands (-abc), --bool and --bool=false; the value after a
// flag that takes one is taken as it is, so a negative number or a word starting
// with "-" can be an integer's or a string's value. Flags and arguments may be
// interspersed; "--" ends the flags and args_len_at_dash() tells how many
// arguments came before it.
//
// Errors are values without a code; their texts are the ones callers rely on:
//   unknown command "x" for "vorn a"     (stray word where a command was expected)
//   unknown flag: --name                 unknown shorthand flag: 'x' in -x
//   flag needs an argument: --name       flag needs an argument: 'x' in -x
//   invalid argument "v" for "-n, --name" flag: <reason>
//   accepts %d arg(s), received %d       accepts at most %d arg(s), received %d
//   requires at least %d arg(s), only received %d
//   accepts between %d and %d arg(s), received %d
//
// A repeatable string flag keeps every occurrence as one element, commas and all:
// "--tag a,b --tag c" gives {"a,b", "c"}.
//
// Flag values are not reset by execute(): a tree is meant to be built for one
// run. Running the same tree again sees the values the last run left.
//
// A child may be registered deferred: only its header (usage, summary, aliases,
// hidden mark) exists until something reads past it, so a run that only lists
// names pays for none of the commands it does not select. The tree is not meant
// for several threads at once: a const accessor may build such a child.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::cli {

enum class FlagKind { String, Int, Bool, StringArray };

struct Flag {
  std::string name;     // long name, without "--"
  char shorthand = 0;   // 0 when none
  FlagKind kind = FlagKind::String;
  std::string usage;
  bool hidden = false;

  // Defaults, as registered.
  std::string default_string;
  std::int64_t default_int = 0;
  bool default_bool = false;

  // Current values.
  std::string string_value;
  std::int64_t int_value = 0;
  bool bool_value = false;
  std::vector<std::string> array_value;

  bool changed = false;  // given on the command line

  // Registration sequence across every flag set, so a command's local and
  // persistent flags can be listed in the order they were declared.
  std::uint64_t order = 0;

  // True for flags that need no value on the command line (booleans).
  bool takes_value() const { return kind != FlagKind::Bool; }
  // The default shown in help ("" for false, 0, empty).
  std::string default_text() const;
  // Parses and stores one occurrence's value and marks the flag changed; array
  // flags append. The error is the complete parser message
  // (invalid argument "v" for "-n, --name" flag: <reason>).
  Status set(std::string_view value);
  // "--name", or "-n, --name" with a shorthand: how errors name the flag.
  std::string display_name() const;
  // Back to the registered default, unchanged.
  void reset();
};

class FlagSet {
 public:
  Flag& add_string(std::string name, char shorthand, std::string def, std::string usage);
  Flag& add_int(std::string name, char shorthand, std::int64_t def, std::string usage);
  Flag& add_bool(std::string name, char shorthand, bool def, std::string usage);
  Flag& add_string_array(std::string name, char shorthand, std::string usage);

  // A name registered twice resolves to the first registration.
  Flag* lookup(std::string_view name) const;
  Flag* lookup_shorthand(char c) const;
  // In registration order.
  std::vector<Flag*> all() const;
  bool empty() const { return flags_.empty(); }

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command;

// An action: the context of the run, the command that was selected, its positional arguments.
using Action = std::function<Status(const Context& ctx, Command& cmd, const std::vector<std::string>& args)>;
// A positional-argument rule; returns the parser's count error.
using ArgsRule = std::function<Status(const Command& cmd, const std::vector<std::string>& args)>;

ArgsRule no_args();  // a stray word is the unknown-command error
ArgsRule arbitrary_args();
ArgsRule exact_args(int n);
ArgsRule maximum_args(int n);
ArgsRule minimum_args(int n);
ArgsRule range_args(int min, int max);

using HelpFunction = std::function<void(Command& cmd)>;

// The most aliases one command carries; a Summary has room for that many.
inline constexpr std::size_t kSummaryAliases = 3;

// What can be known of a command without building it: enough to list it,
// complete its name and select it. Constant, so a table of them costs nothing
// at start-up.
struct Summary {
  std::string_view use;  // its first word is the name
  std::string_view short_help;
  std::array<std::string_view, kSummaryAliases> aliases{};  // empty entries are unused
  bool hidden = false;

  constexpr std::string_view name() const { return use.substr(0, use.find(' ')); }
};

class Command {
 public:
  Command() = default;
  explicit Command(std::string use, std::string short_help = "");
  // Usage, summary, aliases and hidden mark from the summary.
  explicit Command(const Summary& summary);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;         // usage line; its first word is the name
  std::vector<std::string> aliases;
  std::string short_help;  // one-line summary
  std::string long_help;
  bool hidden = false;
  ArgsRule args;           // empty: arbitrary, except the unknown-command check on the root
  Action action;           // empty: the command only groups others and shows its help

  std::string name() const;
  // The parent's path and this command's usage, with " [flags]" appended when
  // flags apply and the usage does not mention them: "vorn files upload <path> [flags]".
  std::string use_line() const;
  // "vorn files upload"
  std::string command_path() const;
  Command* parent() const { return parent_; }
  Command& root();
  bool has_name_or_alias(std::string_view word) const;

  Command& add(std::unique_ptr<Command> child);
  // Adds a child known only by its summary until it is first handed out by
  // anything that may read past the header (children(), find_child(), find(),
  // execute(), help): then build() runs once and its node takes the
  // placeholder's place, in the same position, with this command as its parent.
  // The returned placeholder, and any pointer to it from summaries(), is not
  // valid once the child is built. build() must return a node whose header
  // matches the summary; a null one leaves the bare header in place.
  //
  // A deferred child is taken to be worth listing unless its summary is hidden
  // (runnable, or grouping commands that are): has_visible_children() takes the
  // summary's word for it instead of building the child.
  Command& add_deferred(const Summary& summary, std::function<std::unique_ptr<Command>()> build);
  // In registration order, the help command included once it is installed.
  // Builds every deferred child.
  std::vector<Command*> children() const;
  // The children in registration order, deferred ones left unbuilt: only their
  // use, name, aliases, short help and hidden mark may be read, and only until
  // anything else hands the child out.
  std::vector<const Command*> summaries() const;
  // True for a deferred child that has not been built yet.
  bool deferred() const { return static_cast<bool>(build_); }
  // Children worth listing as "<command>": not hidden, runnable or grouping such
  // commands, and not the help command.
  bool has_visible_children() const;
  // Builds the child it returns, and no other.
  Command* find_child(std::string_view name_or_alias) const;

  FlagSet& flags() { return flags_; }  // local to this command
  const FlagSet& flags() const { return flags_; }
  FlagSet& persistent_flags() { return persistent_; }  // inherited by descendants
  const FlagSet& persistent_flags() const { return persistent_; }
  // Local, own persistent, then inherited persistent flags (nearest ancestor first).
  Flag* flag(std::string_view name) const;
  // The same search by one-letter shorthand.
  Flag* flag_shorthand(char c) const;
  // Flags that apply to this command and come from ancestors.
  // Nearest ancestor first, each in registration order; a name shadowed by this
  // command's own flags or by a nearer ancestor appears once, as it resolves.
  std::vector<Flag*> inherited_flags() const;
  // This command's own local and persistent flags, in registration order.
  std::vector<Flag*> own_flags() const;

  bool changed(std::string_view name) const;
  Result<std::string> get_string(std::string_view name) const;
  Result<std::int64_t> get_int(std::string_view name) const;
  Result<bool> get_bool(std::string_view name) const;
  Result<std::vector<std::string>> get_string_array(std::string_view name) const;

  // The number of positional arguments before "--", or -1 without "--".
  int args_len_at_dash() const { return args_len_at_dash_; }

  // Streams, set on the root and inherited.
  void set_streams(io::Reader* in, io::Writer* out, io::Writer* err);
  io::Reader& in();
  io::Writer& out();
  io::Writer& err();

  // The help function for --help, -h and the help command; set on the root and
  // inherited unless a command sets its own.
  void set_help_function(HelpFunction fn);
  void help();
  // Adds the help flag (-h/--help, boolean, "help for <name>") unless a flag named
  // "help" applies already; without the shorthand when "h" is taken. execute()
  // does this for the command it selects; help code calls it before listing flags.
  void ensure_help_flag();
  // Replaces the default help command ("help [command]") added last at execute().
  // Like the default one it is only added to a root that has other children, and
  // stays the last child when more are added.
  void set_help_command(std::unique_ptr<Command> cmd);
  // Installs the help command now, as execute() does first, for callers that
  // walk the tree without running it (completion).
  void ensure_help_command();

  // Parses args against the tree rooted here and runs the selected command.
  // Called on another command it runs the whole tree from the root.
  //
  // Order: select the command (walking the words, skipping flags and their
  // values; nothing after "--" is a command word); a stray word on the root
  // without an args rule is the unknown-command error; parse the flags;
  // --help shows the selected command's help; a command without an action shows
  // its help; the args rule checks the positionals; the action runs.
  Status execute(const Context& ctx, const std::vector<std::string>& args);
  // The command execute() selected (nullptr before a selection was made), kept
  // when a later step fails so the caller can read that command's flags.
  Command* executed() const { return executed_; }

  // Looks a command up by names and aliases from this one; returns the deepest
  // command found and the words left over. The words are a plain path: no flag
  // is skipped.
  std::pair<Command*, std::vector<std::string>> find(const std::vector<std::string>& words);

 private:
  Status parse_flags(const std::vector<std::string>& args, std::vector<std::string>& positional);
  bool takes_next_word(std::string_view flag_word) const;
  // The child at `index`, built first when it is deferred.
  Command* built_child(std::size_t index) const;

  // Mutable because handing a child out is what builds a deferred one, and the
  // accessors that hand children out are const: a reader of the tree should not
  // have to know which of its commands exist yet.
  mutable std::vector<std::unique_ptr<Command>> children_;
  // Set only on a deferred child's placeholder; running it replaces the placeholder.
  std::function<std::unique_ptr<Command>()> build_;
  Command* parent_ = nullptr;
  FlagSet flags_;
  FlagSet persistent_;
  HelpFunction help_fn_;
  std::unique_ptr<Command> pending_help_command_;
  Command* help_command_ = nullptr;  // the installed one, a child of the root
  int args_len_at_dash_ = -1;
  io::Reader* in_ = nullptr;
  io::Writer* out_ = nullptr;
  io::Writer* err_ = nullptr;
  Command* executed_ = nullptr;
};

// The plain help page the default help function writes: summary, usage lines,
// aliases, visible child commands, own and inherited flags.
std::string help_page(const Command& cmd);

}  // namespace vorn::cli
