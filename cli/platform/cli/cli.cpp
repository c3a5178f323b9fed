/*
 * Provides a command tree for a command-line program: typed flags, argument-count rules,
 * subcommands that can be built on first use, stream routing and generated help pages. Each
 * Command owns its children and two FlagSets, one for local flags and one for persistent flags
 * that descendants also see, since flag lookups walk up the parent chain. execute() always runs
 * from the root: it picks the target command from the non-flag words, strips those words, parses
 * flags, then shows help or checks the args rule and calls the action. Streams and help functions
 * are also found by walking up parents, falling back to the process's file descriptors 0, 1 and 2.
 */
#include "platform/cli/cli.hpp"

#include "platform/core/env.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <system_error>

namespace vorn::cli {

namespace {

// Global creation counter stamped on every flag; own_flags() sorts by it, so local and persistent
// flags are listed in the order they were added. Only increasing values matter, so relaxed
// ordering is enough.
std::atomic<std::uint64_t> next_flag_order{1};

// Double-quotes a word for a message, escaping what would make the quotes
// ambiguous or the message unreadable; callers cut words out between the first
// two quotes, so an embedded quote must never appear bare.
std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    // Widened to unsigned so bytes above 0x7f count as large and pass through unchanged instead of
    // testing below 0x20 as negative chars.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become a two-digit hex escape; byte 0x1b, for example, gives
        // high nibble 1 and low nibble b, so "\x1b".
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string quote_char(char c) {
  // A quote or backslash is escaped inside the single quotes, so a quote character prints as '\''
  // and cannot end the quoting early.
  if (c == '\'' || c == '\\') return std::string{'\'', '\\', c, '\''};
  return std::string{'\'', c, '\''};
}

std::string invalid_syntax(std::string_view value) { return "parsing " + quote(value) + ": invalid syntax"; }

Result<bool> parse_bool(std::string_view v) {
  // Only these exact spellings count; mixed case such as "tRUE", as well as "yes" or an empty
  // value, falls through to the syntax error.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return fail(invalid_syntax(v));
}

// Decimal only, with an optional sign.
Result<std::int64_t> parse_int(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A bare "+", an empty value or a lone "-" has no digits and is rejected before from_chars runs;
  // "+-5" is caught next because a sign follows the '+'.
  if (digits.empty() || (digits.front() == '-' && digits.size() == 1)) return fail(invalid_syntax(v));
  // from_chars accepts a leading '-' but nothing after a '+'.
  if (digits.front() == '-' && v.front() == '+') return fail(invalid_syntax(v));
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // A value past the int64 range, such as 9223372036854775808, gets its own message rather than
  // the syntax error.
  if (ec == std::errc::result_out_of_range) return fail("parsing " + quote(v) + ": value out of range");
  // Trailing text such as "12abc" or "1.5" leaves end short of the last character, so it fails
  // instead of returning the parsed prefix.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return fail(invalid_syntax(v));
  return out;
}

// A lone "-" is too short to be a flag word and stays positional; "--" does qualify and callers
// handle it separately.
bool is_flag_word(std::string_view w) { return w.size() > 1 && w.front() == '-'; }

std::string count_text(std::size_t n) { return std::to_string(n); }

// Function-local statics wrap the standard descriptors on first use; they serve only when no
// command up the chain set its own stream.
io::Reader& default_in() {
  static io::FdReader r(0);
  return r;
}
io::Writer& default_out() {
  static io::FdWriter w(1);
  return w;
}
io::Writer& default_err() {
  static io::FdWriter w(2);
  return w;
}

std::unique_ptr<Command> default_help_command(const std::string& root_name) {
  auto cmd = std::make_unique<Command>("help [command]", "Help about any command");
  cmd->long_help =
      "Help provides help for any command in the application.\n"
      "Simply type " +
      root_name + " help [path to command] for full details.";
  // Words are resolved from the root, so "help" alone shows the root's page; any word left
  // unmatched makes the whole request an unknown topic, printed on the error stream.
  cmd->action = [](const Context&, Command& self, const std::vector<std::string>& words) -> Status {
    auto [found, rest] = self.root().find(words);
    if (!rest.empty()) {
      std::string joined;
      for (const auto& w : words) {
        if (!joined.empty()) joined += ' ';
        joined += w;
      }
      return self.err().write("Unknown help topic " + quote(joined) + "\n");
    }
    // Added before printing so the page for the found command lists --help even if that command
    // has never been executed.
    found->ensure_help_flag();
    found->help();
    return ok();
  };
  return cmd;
}

// One "  -s, --name type" column per flag, the usage texts aligned after the widest.
void append_flag_usages(std::string& page, const std::vector<Flag*>& flags) {
  std::vector<std::string> left;
  left.reserve(flags.size());
  std::size_t width = 0;
  for (const Flag* f : flags) {
    // Both prefixes are eight characters wide, so long names line up whether or not a flag has a
    // shorthand; bool flags get no type word.
    std::string l = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" : std::string("      --");
    l += f->name;
    switch (f->kind) {
      case FlagKind::String: l += " string"; break;
      case FlagKind::Int: l += " int"; break;
      case FlagKind::StringArray: l += " stringArray"; break;
      case FlagKind::Bool: break;
    }
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const Flag* f = flags[i];
    page += left[i];
    // Pads to the widest left column plus three spaces: with a widest entry of 20 and this one at
    // 14, 9 spaces are added.
    page.append(width - left[i].size() + 3, ' ');
    page += f->usage;
    std::string def = f->default_text();
    // Only a non-empty default text is shown; string defaults are quoted, numbers and "true" are
    // printed raw.
    if (!def.empty()) page += f->kind == FlagKind::String ? " (default " + quote(def) + ")" : " (default " + def + ")";
    page += '\n';
  }
}

std::vector<Flag*> visible(std::vector<Flag*> flags) {
  // Takes the list by value and filters that copy, so the caller's vector is left alone.
  std::erase_if(flags, [](const Flag* f) { return f->hidden; });
  return flags;
}

}  // namespace

// ---- Flag ----

std::string Flag::default_text() const {
  switch (kind) {
    case FlagKind::String: return default_string;
    // An empty result means "show no default": zero ints, false bools, empty strings and every
    // string array print none.
    case FlagKind::Int: return default_int == 0 ? std::string() : std::to_string(default_int);
    case FlagKind::Bool: return default_bool ? "true" : "";
    case FlagKind::StringArray: return {};
  }
  return {};
}

std::string Flag::display_name() const {
  if (shorthand != 0) return std::string("-") + shorthand + ", --" + name;
  return "--" + name;
}

// On a parse failure the stored value and changed are left untouched; arrays append, so repeating
// the flag collects every value in order.
Status Flag::set(std::string_view value) {
  auto invalid = [&](const Error& reason) {
    // The parser's own message becomes the reason, e.g. invalid argument "x" for "-n, --count"
    // flag: parsing "x": invalid syntax.
    return fail("invalid argument " + quote(value) + " for " + quote(display_name()) + " flag: " + reason.text());
  };
  switch (kind) {
    case FlagKind::String: string_value.assign(value); break;
    case FlagKind::Int: {
      auto v = parse_int(value);
      if (!v) return invalid(v.error());
      int_value = *v;
      break;
    }
    case FlagKind::Bool: {
      auto v = parse_bool(value);
      if (!v) return invalid(v.error());
      bool_value = *v;
      break;
    }
    case FlagKind::StringArray: array_value.emplace_back(value); break;
  }
  changed = true;
  return ok();
}

// Restores the current values to the defaults; arrays have no default and are emptied.
void Flag::reset() {
  string_value = default_string;
  int_value = default_int;
  bool_value = default_bool;
  array_value.clear();
  changed = false;
}

// ---- FlagSet ----

namespace {
Flag& add_flag(std::vector<std::unique_ptr<Flag>>& flags, std::string name, char shorthand, FlagKind kind,
               std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->kind = kind;
  f->usage = std::move(usage);
  // Flags are heap objects held by unique_ptr, so the returned reference stays valid when the
  // vector grows. Duplicate names are not rejected; lookup returns the first one added.
  f->order = next_flag_order.fetch_add(1, std::memory_order_relaxed);
  flags.push_back(std::move(f));
  return *flags.back();
}
}  // namespace

Flag& FlagSet::add_string(std::string name, char shorthand, std::string def, std::string usage) {
  Flag& f = add_flag(flags_, std::move(name), shorthand, FlagKind::String, std::move(usage));
  f.default_string = std::move(def);
  // reset() copies the default just set into the current value, so an unparsed flag reads as its
  // default.
  f.reset();
  return f;
}

Flag& FlagSet::add_int(std::string name, char shorthand, std::int64_t def, std::string usage) {
  Flag& f = add_flag(flags_, std::move(name), shorthand, FlagKind::Int, std::move(usage));
  f.default_int = def;
  f.reset();
  return f;
}

Flag& FlagSet::add_bool(std::string name, char shorthand, bool def, std::string usage) {
  Flag& f = add_flag(flags_, std::move(name), shorthand, FlagKind::Bool, std::move(usage));
  f.default_bool = def;
  f.reset();
  return f;
}

Flag& FlagSet::add_string_array(std::string name, char shorthand, std::string usage) {
  // No reset needed: a freshly made flag's array is already empty.
  return add_flag(flags_, std::move(name), shorthand, FlagKind::StringArray, std::move(usage));
}

Flag* FlagSet::lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::lookup_shorthand(char c) const {
  // Shorthand 0 means "none", so it must not match the many flags that have no shorthand.
  if (c == 0) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == c) return f.get();
  }
  return nullptr;
}

// Non-owning pointers in insertion order; they stay valid as long as the set owns the flags.
std::vector<Flag*> FlagSet::all() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

// ---- argument rules ----

ArgsRule no_args() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    // The first extra word is reported as an unknown command for this command's path.
    if (!args.empty()) return fail("unknown command " + quote(args.front()) + " for " + quote(cmd.command_path()));
    return ok();
  };
}

ArgsRule arbitrary_args() {
  return [](const Command&, const std::vector<std::string>&) -> Status { return ok(); };
}

ArgsRule exact_args(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    // exact_args(2) given three words fails with "accepts 2 arg(s), received 3".
    if (args.size() != static_cast<std::size_t>(n))
      return fail("accepts " + std::to_string(n) + " arg(s), received " + count_text(args.size()));
    return ok();
  };
}

ArgsRule maximum_args(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() > static_cast<std::size_t>(n))
      return fail("accepts at most " + std::to_string(n) + " arg(s), received " + count_text(args.size()));
    return ok();
  };
}

ArgsRule minimum_args(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() < static_cast<std::size_t>(n))
      return fail("requires at least " + std::to_string(n) + " arg(s), only received " + count_text(args.size()));
    return ok();
  };
}

ArgsRule range_args(int min, int max) {
  return [min, max](const Command&, const std::vector<std::string>& args) -> Status {
    // Both bounds are inclusive: range_args(1, 2) accepts one or two words.
    if (args.size() < static_cast<std::size_t>(min) || args.size() > static_cast<std::size_t>(max))
      return fail("accepts between " + std::to_string(min) + " and " + std::to_string(max) + " arg(s), received " +
                  count_text(args.size()));
    return ok();
  };
}

// ---- Command: structure ----

Command::Command(std::string use_, std::string short_help_) : use(std::move(use_)), short_help(std::move(short_help_)) {}

Command::Command(const Summary& summary) : use(summary.use), short_help(summary.short_help), hidden(summary.hidden) {
  for (std::string_view alias : summary.aliases) {
    // Empty aliases are dropped, so an empty word can never select this command.
    if (!alias.empty()) aliases.emplace_back(alias);
  }
}

// The name is the use text up to its first space: "help [command]" gives "help", and a use with no
// space is taken whole.
std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::command_path() const {
  if (parent_ == nullptr) return name();
  return parent_->command_path() + " " + name();
}

std::string Command::use_line() const {
  // The use text of a child is prefixed with its parent's full path; " [flags]" is appended only
  // when the use lacks it and some visible own or inherited flag exists.
  std::string line = parent_ != nullptr ? parent_->command_path() + " " + use : use;
  if (line.find("[flags]") == std::string::npos &&
      (!visible(own_flags()).empty() || !visible(inherited_flags()).empty()))
    line += " [flags]";
  return line;
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

bool Command::has_name_or_alias(std::string_view word) const {
  if (word.empty()) return false;
  if (name() == word) return true;
  return std::ranges::find(aliases, word) != aliases.end();
}

Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  // The help command stays last whatever is added after it.
  auto pos = children_.end();
  // If the help command is currently last, the new child is inserted just before it.
  if (help_command_ != nullptr && !children_.empty() && children_.back().get() == help_command_) --pos;
  return **children_.insert(pos, std::move(child));
}

Command& Command::add_deferred(const Summary& summary, std::function<std::unique_ptr<Command>()> build) {
  // The placeholder carries the summary, so matching and listing work without building; build runs
  // on first access through built_child().
  auto placeholder = std::make_unique<Command>(summary);
  placeholder->build_ = std::move(build);
  return add(std::move(placeholder));
}

Command* Command::built_child(std::size_t index) const {
  std::unique_ptr<Command>& slot = children_[index];
  // A slot without a build function is an ordinary command and is returned as is.
  if (!slot->build_) return slot.get();
  // Taken out first: whatever happens inside build(), it runs once.
  auto build = std::move(slot->build_);
  slot->build_ = nullptr;
  // If build() returns null, the placeholder stays in the tree as a command without a build
  // function. Otherwise it is destroyed and replaced, so a pointer to it taken earlier, for
  // example from summaries(), no longer points into the tree.
  std::unique_ptr<Command> node = build();
  if (node) {
    node->parent_ = slot->parent_;
    slot = std::move(node);
  }
  return slot.get();
}

std::vector<Command*> Command::children() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  // Builds every deferred child; summaries() below is the variant that builds none.
  for (std::size_t i = 0; i < children_.size(); ++i) out.push_back(built_child(i));
  return out;
}

std::vector<const Command*> Command::summaries() const {
  std::vector<const Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

bool Command::has_visible_children() const {
  for (const auto& c : children_) {
    if (c->hidden || c.get() == help_command_) continue;
    // A deferred child counts without being built; otherwise a child counts only if it has an
    // action or some visible descendant does. Hidden children and the help command never count.
    if (c->deferred() || c->action || c->has_visible_children()) return true;
  }
  return false;
}

Command* Command::find_child(std::string_view name_or_alias) const {
  // The header is enough to match, so only the child found is built.
  for (std::size_t i = 0; i < children_.size(); ++i) {
    if (children_[i]->has_name_or_alias(name_or_alias)) return built_child(i);
  }
  return nullptr;
}

std::pair<Command*, std::vector<std::string>> Command::find(const std::vector<std::string>& words) {
  Command* cur = this;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    Command* next = cur->find_child(words[i]);
    if (next == nullptr) break;
    cur = next;
  }
  // The remainder starts at the first word that names no child: with words a, x, b where only a
  // exists, the result is a with x and b left over.
  return {cur, std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end())};
}

// ---- Command: flags ----

Flag* Command::flag(std::string_view name) const {
  // Search order: local flags, own persistent flags, then each ancestor's persistent flags,
  // nearest first, so nearer definitions shadow farther ones. Ancestors' local flags are never
  // reached.
  if (Flag* f = flags_.lookup(name)) return f;
  if (Flag* f = persistent_.lookup(name)) return f;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    if (Flag* f = p->persistent_.lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::flag_shorthand(char c) const {
  if (Flag* f = flags_.lookup_shorthand(c)) return f;
  if (Flag* f = persistent_.lookup_shorthand(c)) return f;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    if (Flag* f = p->persistent_.lookup_shorthand(c)) return f;
  }
  return nullptr;
}

std::vector<Flag*> Command::inherited_flags() const {
  std::vector<Flag*> out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Flag* f : p->persistent_.all()) {
      // Names this command defines itself, and names already taken from a nearer ancestor, are
      // skipped, so each listed flag is the one lookups would return.
      if (flags_.lookup(f->name) != nullptr || persistent_.lookup(f->name) != nullptr) continue;
      if (std::ranges::any_of(out, [&](const Flag* o) { return o->name == f->name; })) continue;
      out.push_back(f);
    }
  }
  return out;
}

std::vector<Flag*> Command::own_flags() const {
  std::vector<Flag*> out = flags_.all();
  std::vector<Flag*> persistent = persistent_.all();
  out.insert(out.end(), persistent.begin(), persistent.end());
  // The stable sort by creation order interleaves local and persistent flags as they were added.
  std::ranges::stable_sort(out, {}, &Flag::order);
  return out;
}

bool Command::changed(std::string_view name) const {
  const Flag* f = flag(name);
  // An undefined flag reports false rather than failing.
  return f != nullptr && f->changed;
}

namespace {
Result<const Flag*> typed_flag(const Command& cmd, std::string_view name, FlagKind kind, std::string_view kind_name) {
  const Flag* f = cmd.flag(name);
  if (f == nullptr) return fail("flag accessed but not defined: " + std::string(name));
  // A known flag read as the wrong kind fails instead of returning that kind's unused field.
  if (f->kind != kind) return fail("trying to get " + std::string(kind_name) + " value of flag --" + f->name);
  return f;
}
}  // namespace

Result<std::string> Command::get_string(std::string_view name) const {
  auto f = typed_flag(*this, name, FlagKind::String, "string");
  if (!f) return fail(f.error());
  return (*f)->string_value;
}

Result<std::int64_t> Command::get_int(std::string_view name) const {
  auto f = typed_flag(*this, name, FlagKind::Int, "int");
  if (!f) return fail(f.error());
  return (*f)->int_value;
}

Result<bool> Command::get_bool(std::string_view name) const {
  auto f = typed_flag(*this, name, FlagKind::Bool, "bool");
  if (!f) return fail(f.error());
  return (*f)->bool_value;
}

Result<std::vector<std::string>> Command::get_string_array(std::string_view name) const {
  auto f = typed_flag(*this, name, FlagKind::StringArray, "stringArray");
  if (!f) return fail(f.error());
  return (*f)->array_value;
}

void Command::ensure_help_flag() {
  // Any reachable "help" flag, including an inherited persistent one, is left in place.
  if (flag("help") != nullptr) return;
  std::string n = name();
  // The shorthand -h is taken only if no reachable flag already uses it; otherwise the flag gets
  // no shorthand.
  flags_.add_bool("help", flag_shorthand('h') == nullptr ? 'h' : 0, false,
                  "help for " + (n.empty() ? std::string("this command") : n));
}

// ---- Command: streams and help ----

void Command::set_streams(io::Reader* in, io::Writer* out, io::Writer* err) {
  // The pointers are not owned; a null one leaves that stream to be inherited from an ancestor or
  // the defaults.
  in_ = in;
  out_ = out;
  err_ = err;
}

io::Reader& Command::in() {
  // The nearest command up the chain that set a reader wins.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->in_ != nullptr) return *c->in_;
  }
  return default_in();
}

io::Writer& Command::out() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return default_out();
}

io::Writer& Command::err() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return default_err();
}

void Command::set_help_function(HelpFunction fn) { help_fn_ = std::move(fn); }

void Command::help() {
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->help_fn_) {
      // The function found on an ancestor is called with the command asking for help, not with the
      // one that owns the function.
      c->help_fn_(*this);
      return;
    }
  }
  // A help page nobody asked to check: a failed write has nowhere to go.
  (void)out().write(help_page(*this));
}

// Only stored here; ensure_help_command(), run at the start of execute(), installs it.
void Command::set_help_command(std::unique_ptr<Command> cmd) { pending_help_command_ = std::move(cmd); }

void Command::ensure_help_command() {
  auto installed = std::ranges::find_if(children_, [&](const auto& c) { return c.get() == help_command_; });
  // If the remembered help command is no longer among the children, the pointer is dropped so a
  // fresh one gets installed.
  if (installed == children_.end()) help_command_ = nullptr;
  // A pending replacement evicts the installed help command, whether default or custom.
  if (pending_help_command_) {
    if (installed != children_.end()) children_.erase(installed);
    help_command_ = nullptr;
  }
  if (help_command_ == nullptr) {
    // Like the default one, a replacement only joins a tree that has commands.
    if (children_.empty()) return;
    std::unique_ptr<Command> cmd =
        pending_help_command_ ? std::move(pending_help_command_) : default_help_command(name());
    cmd->parent_ = this;
    help_command_ = cmd.get();
    children_.push_back(std::move(cmd));
    return;
  }
  // Already installed: move it back to the end should anything have been put after it.
  auto it = std::ranges::find_if(children_, [&](const auto& c) { return c.get() == help_command_; });
  // Rotation moves the help command to the end while keeping every other child's order.
  std::rotate(it, it + 1, children_.end());
}

// ---- Command: parsing and execution ----

// Whether a flag word, read with this command's flags, consumes the word after it.
// Unknown flags do not: the parse that follows reports them.
bool Command::takes_next_word(std::string_view w) const {
  // An "=" means the value is already inside the word, e.g. "--name=v" or "-n=v".
  if (w.find('=') != std::string_view::npos) return false;
  if (w.starts_with("--")) {
    const Flag* f = flag(w.substr(2));
    return f != nullptr && f->takes_value();
  }
  std::string_view shorts = w.substr(1);
  // With v a bool and o taking a value, "-vo" consumes the next word, while "-ov" does not,
  // because o takes "v" as its value.
  for (std::size_t i = 0; i < shorts.size(); ++i) {
    const Flag* f = flag_shorthand(shorts[i]);
    if (f == nullptr) return false;
    // A value-taking shorthand takes the rest of its group, or the next word when it ends the group.
    if (f->takes_value()) return i + 1 == shorts.size();
  }
  return false;
}

Status Command::parse_flags(const std::vector<std::string>& args, std::vector<std::string>& positional) {
  // -1 means no "--" was seen; otherwise this records how many positionals came before it.
  args_len_at_dash_ = -1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (!is_flag_word(s)) {
      positional.push_back(args[i]);
      continue;
    }
    if (s == "--") {
      args_len_at_dash_ = static_cast<int>(positional.size());
      // Everything after "--" is positional verbatim, even words that look like flags.
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return ok();
    }
    if (s[1] == '-') {
      std::string_view body = s.substr(2);
      // Here s is longer than "--", so body has at least one character; "---x" and "--=x" are
      // rejected.
      if (body.front() == '-' || body.front() == '=') return fail("bad flag syntax: " + std::string(s));
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = flag(name);
      if (f == nullptr) return fail("unknown flag: --" + std::string(name));
      Status st;
      if (eq != std::string_view::npos) {
        // "--name=" sets an empty value rather than consuming the next word.
        st = f->set(body.substr(eq + 1));
      } else if (!f->takes_value()) {
        // A bool flag given without "=" is set true and never consumes the next word, so
        // "--verbose false" leaves "false" positional.
        st = f->set("true");
      } else if (i + 1 < args.size()) {
        // A value-taking flag consumes the next word even if it starts with a dash.
        st = f->set(args[++i]);
      } else {
        return fail("flag needs an argument: " + std::string(s));
      }
      if (!st) return st;
      continue;
    }
    // A group of shorthands; the messages name what is left of the group from
    // the failing letter on.
    std::string_view shorts = s.substr(1);
    while (!shorts.empty()) {
      char c = shorts.front();
      // Each letter is handled in turn; with a and b as bools, "-ab" sets both to true.
      Flag* f = flag_shorthand(c);
      // What follows an "=" may be a secret meant for the command: never echo it.
      if (f == nullptr) {
        const std::string_view shown = shorts.substr(0, shorts.find('='));
        // Only the part before any "=" is shown, e.g. "-x=secret" reports just "-x".
        return fail("unknown shorthand flag: " + quote_char(c) + " in -" + std::string(shown));
      }
      std::string_view value;
      // "-n=5" gives "5"; the "=" form needs at least one character after it.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        shorts = {};
      } else if (!f->takes_value()) {
        value = "true";
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        // "-n5" takes the rest of the group, "5", as the value.
        value = shorts.substr(1);
        shorts = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts = {};
      } else {
        // The message shows the group from the failing letter on, since earlier letters were
        // already applied.
        return fail("flag needs an argument: " + quote_char(c) + " in -" + std::string(shorts));
      }
      if (auto st = f->set(value); !st) return st;
    }
  }
  return ok();
}

Status Command::execute(const Context& ctx, const std::vector<std::string>& args) {
  // Selection and the help command are managed from the root, so execution on a child restarts
  // there with the same words.
  if (parent_ != nullptr) return root().execute(ctx, args);
  // Cleared before selection so it always names the command picked by this run.
  executed_ = nullptr;
  ensure_help_command();

  // Select the command. Only the first non-flag word at each level can name a
  // child; flag values are stepped over so "--base-url list" never runs list.
  Command* cmd = this;
  std::vector<std::size_t> command_words;
  const std::string* stray = nullptr;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (w == "--") break;
    // A lone "-" is skipped, so it can neither name a child nor end selection.
    if (w == "-") continue;  // a positional, but never a command word
    if (is_flag_word(w)) {
      // Values are skipped using the flags of the command selected so far, so a flag before a
      // subcommand word is read with its parent's flags.
      if (cmd->takes_next_word(w)) ++i;
      continue;
    }
    if (Command* child = cmd->find_child(w)) {
      cmd = child;
      command_words.push_back(i);
      continue;
    }
    // The first non-flag word that names no child ends selection and is kept for the
    // unknown-command checks.
    stray = &args[i];
    break;
  }
  executed_ = cmd;

  // A root that has children but no args rule treats its first stray word as a mistyped command.
  if (cmd == this && !cmd->args && !children_.empty() && stray != nullptr)
    return fail("unknown command " + quote(*stray) + " for " + quote(command_path()));
  // A group given a word that names none of its commands has nothing to run:
  // showing its help instead would read as success to a script.
  if (cmd != this && !cmd->action && !cmd->children_.empty() && stray != nullptr)
    return fail("unknown command " + quote(*stray) + " for " + quote(cmd->command_path()));

  std::vector<std::string> rest;
  // The selected command words are removed by index and everything else keeps its order, flag
  // values included.
  rest.reserve(args.size() - command_words.size());
  for (std::size_t i = 0, next = 0; i < args.size(); ++i) {
    if (next < command_words.size() && command_words[next] == i) {
      ++next;
      continue;
    }
    rest.push_back(args[i]);
  }

  // Added before parsing so --help and -h parse on every command.
  cmd->ensure_help_flag();
  std::vector<std::string> positional;
  positional.reserve(rest.size());
  if (auto st = cmd->parse_flags(rest, positional); !st) return st;

  // Checked before the action and the args rule, so --help succeeds even with positionals the rule
  // would reject.
  if (const Flag* h = cmd->flag("help"); h != nullptr && h->kind == FlagKind::Bool && h->bool_value) {
    cmd->help();
    return ok();
  }
  // A command that only groups others shows its help before any rule looks at
  // the words it was given.
  if (!cmd->action) {
    cmd->help();
    return ok();
  }
  // Without a rule, any number of positionals reaches the action.
  if (cmd->args) {
    if (auto st = cmd->args(*cmd, positional); !st) return st;
  }
  return cmd->action(ctx, *cmd, positional);
}

// ---- help page ----

std::string help_page(const Command& cmd) {
  std::string page;
  // The long help is preferred; either one is trimmed, and nothing is printed if both are blank.
  std::string_view about = trim_space(cmd.long_help.empty() ? cmd.short_help : cmd.long_help);
  if (!about.empty()) {
    page += about;
    page += "\n\n";
  }
  const bool groups = cmd.has_visible_children();
  page += "Usage:\n";
  // A usage line appears only for a command that can run; the "[command]" line appears only when
  // visible children exist.
  if (cmd.action) page += "  " + cmd.use_line() + "\n";
  if (groups) page += "  " + cmd.command_path() + " [command]\n";

  if (!cmd.aliases.empty()) {
    page += "\nAliases:\n  " + cmd.name();
    for (const auto& a : cmd.aliases) page += ", " + a;
    page += '\n';
  }

  std::vector<const Command*> listed;
  std::size_t width = 0;
  // children() builds every deferred child so the listing can show it; hidden ones are skipped,
  // while the help command is listed.
  for (const Command* c : cmd.children()) {
    if (c->hidden) continue;
    listed.push_back(c);
    width = std::max(width, c->name().size());
  }
  if (!listed.empty()) {
    page += "\nAvailable Commands:\n";
    for (const Command* c : listed) {
      std::string n = c->name();
      page += "  " + n;
      // Same padding rule as the flag columns: the widest name plus three spaces.
      page.append(width - n.size() + 3, ' ');
      page += c->short_help;
      page += '\n';
    }
  }

  if (auto own = visible(cmd.own_flags()); !own.empty()) {
    page += "\nFlags:\n";
    append_flag_usages(page, own);
  }
  if (auto inherited = visible(cmd.inherited_flags()); !inherited.empty()) {
    page += "\nGlobal Flags:\n";
    append_flag_usages(page, inherited);
  }
  if (groups)
    page += "\nUse \"" + cmd.command_path() + " [command] --help\" for more information about a command.\n";
  return page;
}

}  // namespace vorn::cli
