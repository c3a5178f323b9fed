/*
 * Runs the command-line parser against two test trees. Cli is built up front with local,
 * persistent, aliased, hidden and ranged commands. Deferred registers a group and a hidden child
 * by summary and counts each build. Because flag values survive execute(), most cases build a
 * fresh tree, run it from the root and then check four things: which action or help function
 * fired, the positionals it received, flag values read back through the typed getters, and exact
 * error texts. Every action and recording help function writes into one shared Calls record, so
 * selection, run counts and help calls can be checked without parsing output.
 */
#include "platform/cli/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Words = std::vector<std::string>;

// What the actions and help functions saw.
struct Calls {
  // The command whose action ran last, overwritten by each run; null means no action has run on
  // this record.
  Command* ran = nullptr;
  Words args;
  // Counts every action call across the tree, so zero after a failing run proves the error stopped
  // execution before any action.
  int runs = 0;
  // Each command handed to a recording help function, in call order.
  std::vector<Command*> helped;
};

// Captures calls by reference, so the Calls must outlive every tree holding this action; each call
// overwrites ran and args, bumps runs and always succeeds.
Action record(Calls& calls) {
  return [&calls](const Context&, Command& cmd, const Words& args) -> Status {
    calls.ran = &cmd;
    calls.args = args;
    ++calls.runs;
    return ok();
  };
}

// vorn [--json] [--base-url s]
//   list|ls [-w/--watch s] [-n/--limit n] [--retries n] [-a/--all] [-q/--quiet] [-t/--tag s...]
//   files (group; persistent --level)
//     upload|up <local> [remote]  [-f/--force]
//     remove
//   secret (hidden)
struct Cli {
  // "level" is registered persistent on both root (default "root") and files (default "files") so
  // nearest-ancestor shadowing can be checked; no input stream is given because no test reads one.
  Cli() {
    root.set_streams(nullptr, &out, &err);
    root.persistent_flags().add_bool("json", 0, false, "Emit machine-readable JSON");
    root.persistent_flags().add_string("base-url", 0, "", "Vorn Computers API base URL");
    root.persistent_flags().add_string("level", 0, "root", "Level seen");
    root.action = record(calls);

    // add() returns the child it now owns through a unique_ptr, so the raw pointers kept here stay
    // valid for the tree's life.
    list = &root.add(std::make_unique<Command>("list", "List computers"));
    list->aliases = {"ls"};
    list->flags().add_string("watch", 'w', "", "Refresh interval in seconds");
    list->flags().add_int("limit", 'n', 0, "Maximum rows");
    // Non-zero default with no shorthand: the help page shows it as "--retries int" with "(default
    // 3)", and runs that never give it read 3.
    list->flags().add_int("retries", 0, 3, "Retries");
    list->flags().add_bool("all", 'a', false, "Show all");
    list->flags().add_bool("quiet", 'q', false, "Less output");
    list->flags().add_string_array("tag", 't', "Filter by tag");
    list->action = record(calls);

    files = &root.add(std::make_unique<Command>("files", "Move files"));
    files->persistent_flags().add_string("level", 0, "files", "Level seen");
    // range_args(1, 2) makes zero or three positionals fail with the "between 1 and 2" message
    // before the action.
    upload = &files->add(std::make_unique<Command>("upload <local> [remote]", "Upload a file"));
    upload->aliases = {"up"};
    upload->args = range_args(1, 2);
    upload->flags().add_bool("force", 'f', false, "Overwrite");
    upload->action = record(calls);
    // Has no args rule, so it accepts any positionals; only the find() test reaches it, by path.
    auto& remove = files->add(std::make_unique<Command>("remove <path>", "Remove a file"));
    remove.action = record(calls);

    secret = &root.add(std::make_unique<Command>("secret", "Not listed"));
    // Hidden yet runnable: selectable by name, absent from help listings.
    secret->hidden = true;
    secret->action = record(calls);
  }

  // Always runs from the root with a background context, as a real entry point would.
  Status run(const Words& args) { return root.execute(Context::background(), args); }

  // Installed on the root, so every command without its own help function records here instead of
  // writing a page to out.
  void record_help() {
    root.set_help_function([this](Command& cmd) { calls.helped.push_back(&cmd); });
  }

  // Declared before root so they outlive it: root keeps pointers to these streams and its actions
  // refer to calls, and members are destroyed in reverse order.
  io::StringWriter out, err;
  Calls calls;
  Command root{"vorn", "Your computers"};
  Command* list = nullptr;
  Command* files = nullptr;
  Command* upload = nullptr;
  Command* secret = nullptr;
};

// Gives each test one Cli reachable as plain members; a case that needs an untouched tree builds
// its own local Cli.
class Tree : public ::testing::Test, public Cli {};

TEST_F(Tree, FlagSyntaxForms) {
  struct Case {
    Words args;
    std::string watch;
    std::int64_t limit;
    bool all;
    Words tags;
    Words positional;
  };
  // Each row: the words, then the expected watch, limit, all, tags and positionals. For example
  // "-wa" gives watch "a" because -w takes the rest of its group, leaving all false.
  const Case cases[] = {
      {{"list", "--watch=5"}, "5", 0, false, {}, {}},
      {{"list", "--watch", "5"}, "5", 0, false, {}, {}},
      {{"list", "-w", "5"}, "5", 0, false, {}, {}},
      {{"list", "-w5"}, "5", 0, false, {}, {}},
      {{"list", "-w=5"}, "5", 0, false, {}, {}},
      {{"list", "--watch="}, "", 0, false, {}, {}},
      {{"list", "-a"}, "", 0, true, {}, {}},
      {{"list", "--all"}, "", 0, true, {}, {}},
      {{"list", "--all=false"}, "", 0, false, {}, {}},
      {{"list", "-a=false"}, "", 0, false, {}, {}},
      {{"list", "-aq"}, "", 0, true, {}, {}},
      // A value-taking shorthand in a group takes the rest of it, or the next word.
      {{"list", "-aw5"}, "5", 0, true, {}, {}},
      {{"list", "-aw", "5"}, "5", 0, true, {}, {}},
      {{"list", "-wa"}, "a", 0, false, {}, {}},
      // Negative and signed numbers are values, not flags.
      {{"list", "--limit", "-3"}, "", -3, false, {}, {}},
      {{"list", "--limit=-3"}, "", -3, false, {}, {}},
      {{"list", "-n", "-3"}, "", -3, false, {}, {}},
      {{"list", "-n-3"}, "", -3, false, {}, {}},
      {{"list", "-n", "+7"}, "", 7, false, {}, {}},
      // The next word is a value whatever it looks like.
      {{"list", "--watch", "--version"}, "--version", 0, false, {}, {}},
      {{"list", "-w", "--"}, "--", 0, false, {}, {}},
      // Booleans never take the next word.
      {{"list", "--all", "false"}, "", 0, true, {}, {"false"}},
      // Each occurrence is one element; commas are not split.
      {{"list", "--tag", "x", "-t", "y,z", "--tag=w", "-tv"}, "", 0, false, {"x", "y,z", "w", "v"}, {}},
      // Interspersed flags and positionals; a lone "-" is a positional.
      {{"list", "a", "--all", "b", "-", "-w", "1", "c"}, "1", 0, true, {}, {"a", "b", "-", "c"}},
      {{"--all", "ls"}, "", 0, true, {}, {}},
  };
  // A fresh tree per case because values left by one run would leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Cli t;
    // The streamed operand is evaluated only when the assertion fails, so the second run happens
    // only to print the first failure's error text.
    ASSERT_TRUE(t.run(c.args)) << t.run(c.args).error().text();
    ASSERT_EQ(t.calls.ran, t.list);
    EXPECT_EQ(t.list->get_string("watch").value(), c.watch);
    EXPECT_EQ(t.list->get_int("limit").value(), c.limit);
    EXPECT_EQ(t.list->get_bool("all").value(), c.all);
    EXPECT_EQ(t.list->get_string_array("tag").value(), c.tags);
    EXPECT_EQ(t.calls.args, c.positional);
  }
}

TEST_F(Tree, BooleanWords) {
  // Each spelling is given as --all=word; every false word must still mark the flag changed.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (auto [word, want] : cases) {
    SCOPED_TRACE(word);
    Cli t;
    ASSERT_TRUE(t.run({"list", std::string("--all=") + word}));
    EXPECT_EQ(t.list->get_bool("all").value(), want);
    EXPECT_TRUE(t.list->changed("all"));
  }
}

// --all=false equals the default, yet changed() is true because the flag was given; base-url is
// the root's persistent flag, so list and root read the same Flag.
TEST_F(Tree, ChangedOnlyForGivenFlags) {
  ASSERT_TRUE(run({"list", "--all=false", "--base-url", "u"}));
  EXPECT_TRUE(list->changed("all"));
  EXPECT_TRUE(list->changed("base-url"));
  EXPECT_TRUE(root.changed("base-url"));  // the same flag, seen from its owner
  EXPECT_FALSE(list->changed("watch"));
  EXPECT_FALSE(list->changed("json"));
  EXPECT_FALSE(list->changed("no-such-flag"));
  // retries was never given, so it keeps its registered default rather than zero.
  EXPECT_EQ(list->get_int("retries").value(), 3);
}

// at_dash counts only positionals before "--", never flags: {"list", "-a", "x", "y", "--"} gives
// 2. A second "--" after the first is an ordinary positional, as is "-w".
TEST_F(Tree, DoubleDashEndsFlags) {
  struct Case {
    Words args;
    Words positional;
    int at_dash;
  };
  const Case cases[] = {
      {{"list", "a"}, {"a"}, -1},
      {{"list", "a", "--", "--all", "b"}, {"a", "--all", "b"}, 1},
      {{"list", "--", "x"}, {"x"}, 0},
      {{"list", "-a", "x", "y", "--"}, {"x", "y"}, 2},
      {{"list", "--", "--", "-w"}, {"--", "-w"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Cli t;
    ASSERT_TRUE(t.run(c.args));
    EXPECT_EQ(t.calls.args, c.positional);
    EXPECT_EQ(t.list->args_len_at_dash(), c.at_dash);
    EXPECT_FALSE(t.list->changed("watch"));
  }
}

// The root has no args rule, yet "list" after "--" is neither selected nor reported stray: it
// reaches the root action as a positional.
TEST_F(Tree, WordsAfterDoubleDashAreNeverCommands) {
  ASSERT_TRUE(run({"--", "list"}));
  EXPECT_EQ(calls.ran, &root);
  EXPECT_THAT(calls.args, ElementsAre("list"));

  Cli t;
  // "remove" is a sibling command's name but follows "--", so upload runs with it as its second
  // positional.
  ASSERT_TRUE(t.run({"files", "upload", "a", "--", "remove"}));
  EXPECT_EQ(t.calls.ran, t.upload);
  EXPECT_THAT(t.calls.args, ElementsAre("a", "remove"));
}

// Command selection skips a value-taking flag's value, so a command name used as a value selects
// nothing.
TEST_F(Tree, FlagValuesAreNotCommandWords) {
  // "list" is the value of --base-url, so the root runs and nothing is stray.
  ASSERT_TRUE(run({"--base-url", "list"}));
  EXPECT_EQ(calls.ran, &root);
  EXPECT_EQ(root.get_string("base-url").value(), "list");

  Cli t;
  ASSERT_TRUE(t.run({"list", "-w", "files"}));
  EXPECT_EQ(t.calls.ran, t.list);
  EXPECT_EQ(t.list->get_string("watch").value(), "files");
}

// Each row pairs the words with the exact error text. Group errors name the rest of the group from
// the failing letter: "-ax" parses -a, then reports "-x". Text after "=" is cut off, so
// "-aK=s3cret" reports only "-K".
TEST_F(Tree, ParseErrors) {
  struct Case {
    Words args;
    std::string message;
  };
  const Case cases[] = {
      {{"list", "--nope"}, "unknown flag: --nope"},
      {{"list", "--nope=1"}, "unknown flag: --nope"},
      {{"list", "--force"}, "unknown flag: --force"},  // another command's local flag
      {{"list", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"list", "-xa"}, "unknown shorthand flag: 'x' in -xa"},
      {{"list", "-ax"}, "unknown shorthand flag: 'x' in -x"},
      {{"list", "-5"}, "unknown shorthand flag: '5' in -5"},
      // A value after "=" may be a secret: the message stops before it.
      {{"list", "-K=s3cret"}, "unknown shorthand flag: 'K' in -K"},
      {{"list", "-aK=s3cret"}, "unknown shorthand flag: 'K' in -K"},
      {{"list", "--watch"}, "flag needs an argument: --watch"},
      {{"list", "-w"}, "flag needs an argument: 'w' in -w"},
      {{"list", "-aw"}, "flag needs an argument: 'w' in -w"},
      {{"list", "--limit", "x"}, "invalid argument \"x\" for \"-n, --limit\" flag: parsing \"x\": invalid syntax"},
      {{"list", "-n1.5"}, "invalid argument \"1.5\" for \"-n, --limit\" flag: parsing \"1.5\": invalid syntax"},
      {{"list", "--retries="}, "invalid argument \"\" for \"--retries\" flag: parsing \"\": invalid syntax"},
      {{"list", "--retries=0x10"}, "invalid argument \"0x10\" for \"--retries\" flag: parsing \"0x10\": invalid syntax"},
      {{"list", "--retries=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--retries\" flag: parsing \"99999999999999999999\": value "
       "out of range"},
      {{"list", "--all=maybe"}, "invalid argument \"maybe\" for \"-a, --all\" flag: parsing \"maybe\": invalid syntax"},
      {{"list", "--json=yes"}, "invalid argument \"yes\" for \"--json\" flag: parsing \"yes\": invalid syntax"},
      {{"list", "---x"}, "bad flag syntax: ---x"},
      {{"list", "--=x"}, "bad flag syntax: --=x"},
  };
  // Selection happens before flag parsing, so every case has selected list when its flag error
  // stops the run.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Cli t;
    auto st = t.run(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.message);
    EXPECT_EQ(t.calls.runs, 0);
    // The dispatch reads the failing command's flags.
    EXPECT_EQ(t.root.executed(), t.list);
  }
}

// executed() is null before any run, and afterwards points to the selected command even though the
// args rule failed.
TEST_F(Tree, ExecutedKeepsFlagsParsedBeforeAFailure) {
  EXPECT_EQ(root.executed(), nullptr);
  auto st = run({"files", "upload", "--json", "a", "b", "c"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "accepts between 1 and 2 arg(s), received 3");
  ASSERT_EQ(root.executed(), upload);
  // --json was parsed before the args rule counted three positionals, so the caller can still read
  // it through executed().
  EXPECT_TRUE(root.executed()->get_bool("json").value());
}

// Persistent flags may come before, between or after the command words. In the last row
// "--base-url u" is given before "up" and still reaches upload, because it resolves to the root's
// flag.
TEST_F(Tree, PersistentFlagsReachGrandchildren) {
  const Words cases[] = {
      {"--base-url", "u", "--json", "files", "upload", "a"},
      {"files", "upload", "a", "--base-url", "u", "--json"},
      {"files", "--base-url=u", "upload", "--json", "a"},
      {"--json", "files", "--base-url", "u", "up", "a"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Cli t;
    ASSERT_TRUE(t.run(args)) << t.run(args).error().text();
    ASSERT_EQ(t.calls.ran, t.upload);
    EXPECT_THAT(t.calls.args, ElementsAre("a"));
    EXPECT_EQ(t.upload->get_string("base-url").value(), "u");
    EXPECT_TRUE(t.upload->get_bool("json").value());
    EXPECT_EQ(t.root.get_string("base-url").value(), "u");
  }
}

// files's level shadows the root's, so only files's copy changes and the root's keeps "root".
TEST_F(Tree, NearestAncestorPersistentFlagWins) {
  ASSERT_TRUE(run({"files", "upload", "a", "--level", "x"}));
  EXPECT_EQ(upload->get_string("level").value(), "x");
  EXPECT_EQ(files->persistent_flags().lookup("level")->string_value, "x");
  EXPECT_EQ(root.persistent_flags().lookup("level")->string_value, "root");

  // Nearest ancestor first: files's level, then the root's json and base-url; the root's level is
  // left out because files's shadows it.
  std::vector<std::string> names;
  for (const Flag* f : upload->inherited_flags()) names.push_back(f->name);
  EXPECT_THAT(names, ElementsAre("level", "json", "base-url"));
  EXPECT_EQ(upload->inherited_flags().front(), files->persistent_flags().lookup("level"));
}

// Aliases select at any depth: "ls" on the root and "up" under files.
TEST_F(Tree, AliasesSelectCommands) {
  ASSERT_TRUE(run({"ls", "-a"}));
  EXPECT_EQ(calls.ran, list);
  Cli t;
  ASSERT_TRUE(t.run({"files", "up", "a", "b"}));
  EXPECT_EQ(t.calls.ran, t.upload);
  EXPECT_THAT(t.calls.args, ElementsAre("a", "b"));
}

// A hidden command is still selected by name; the help page only leaves it out of listings.
TEST_F(Tree, HiddenCommandsRunButAreNotListed) {
  ASSERT_TRUE(run({"secret"}));
  EXPECT_EQ(calls.ran, secret);

  std::string page = help_page(root);
  EXPECT_THAT(page, HasSubstr("list"));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("secret")));

  // has_visible_children() reads hidden at call time, so toggling the only child's flag flips the
  // answer.
  Command group("group");
  auto& only = group.add(std::make_unique<Command>("only"));
  only.hidden = true;
  only.action = record(calls);
  EXPECT_FALSE(group.has_visible_children());
  only.hidden = false;
  EXPECT_TRUE(group.has_visible_children());
}

// The root has an action and no args rule, so the first stray word fails before flags are parsed.
// That is why "bogus --nope" reports the command rather than the flag, with the root as
// executed().
TEST_F(Tree, StrayWordOnTheRootIsAnUnknownCommand) {
  const Words cases[] = {
      {"bogus"},
      {"--json", "bogus"},
      {"--base-url", "x", "bogus"},
      {"bogus", "--nope"},  // the command is looked for before the flags are parsed
      {"bogus", "list"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Cli t;
    auto st = t.run(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "unknown command \"bogus\" for \"vorn\"");
    EXPECT_EQ(t.root.executed(), &t.root);
    EXPECT_EQ(t.calls.runs, 0);
  }
}

// With no_args set, flags are parsed before the rule runs: json is already true when the same
// unknown-command text is returned.
TEST_F(Tree, RootNoArgsRuleGivesTheSameMessage) {
  root.args = no_args();
  auto st = run({"--json", "bogus"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unknown command \"bogus\" for \"vorn\"");
  EXPECT_TRUE(root.get_bool("json").value());

  // With a rule the flags are parsed first.
  Cli t;
  // With the rule set, parsing happens first, so the unknown flag is reported before the stray
  // word.
  t.root.args = no_args();
  EXPECT_EQ(t.run({"bogus", "--nope"}).error().text(), "unknown flag: --nope");
}

// The word is quoted with its inner quotes escaped, so a word containing quotes or spaces still
// shows where it starts and ends.
TEST_F(Tree, QuotedWordsStayUnambiguous) {
  auto st = run({"say \"hi\""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(unknown command "say \"hi\"" for "vorn")");
}

// A group without an action shows its help and returns success. This holds whether the help is
// plain, asked for with --help, or reached with --level given both before and after the group
// word.
TEST_F(Tree, GroupWithoutActionShowsItsHelp) {
  record_help();
  ASSERT_TRUE(run({"files"}));
  ASSERT_TRUE(run({"files", "--help"}));
  ASSERT_TRUE(run({"--level", "x", "files", "--level", "y"}));
  EXPECT_THAT(calls.helped, ElementsAre(files, files, files));
  EXPECT_EQ(calls.runs, 0);
}

// Nothing runs, so a script must not read the group's help as success.
TEST_F(Tree, UnknownWordUnderAGroupIsAnUnknownCommand) {
  // Under a group the first stray word fails before any help. In the second row "upload" is
  // consumed as --level's value, so "bogus" is the stray word; in the fourth, --help is never
  // reached.
  const Words cases[] = {
      {"files", "bogus"},
      {"files", "--level", "upload", "bogus"},  // a flag's value is not the word
      {"files", "bogus", "upload"},
      {"files", "bogus", "--help"},  // the command is looked for before the flags, as on the root
      {"--json", "files", "bogus", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Cli t;
    t.record_help();
    auto st = t.run(args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "unknown command \"bogus\" for \"vorn files\"");
    EXPECT_EQ(t.root.executed(), t.files);
    EXPECT_TRUE(t.calls.helped.empty());
    EXPECT_EQ(t.calls.runs, 0);
  }
}

// The rules are called directly with a command rather than through execute(), so only their
// messages and acceptance are checked.
TEST(ArgsRules, Messages) {
  struct Case {
    ArgsRule rule;
    int count;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {exact_args(1), 0, "accepts 1 arg(s), received 0"},
      {exact_args(1), 1, ""},
      {exact_args(1), 2, "accepts 1 arg(s), received 2"},
      {maximum_args(1), 1, ""},
      {maximum_args(1), 2, "accepts at most 1 arg(s), received 2"},
      {minimum_args(2), 1, "requires at least 2 arg(s), only received 1"},
      {minimum_args(2), 3, ""},
      {range_args(1, 2), 0, "accepts between 1 and 2 arg(s), received 0"},
      {range_args(1, 2), 2, ""},
      {range_args(1, 2), 3, "accepts between 1 and 2 arg(s), received 3"},
      {arbitrary_args(), 5, ""},
      {no_args(), 0, ""},
      {no_args(), 2, "unknown command \"w0\" for \"vorn run\""},
  };
  // A real parent gives the command the path "vorn run", which no_args puts in its unknown-command
  // text together with the first word, "w0".
  Command root("vorn");
  Command& cmd = root.add(std::make_unique<Command>("run <x>"));
  for (const auto& c : cases) {
    Words args;
    // Builds count words "w0", "w1" and so on, so a message can name a specific word.
    for (int i = 0; i < c.count; ++i) args.push_back("w" + std::to_string(i));
    SCOPED_TRACE(c.message + " / " + std::to_string(c.count));
    auto st = c.rule(cmd, args);
    if (c.message.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.message);
    }
  }
}

// upload with no positional fails range_args(1, 2) and the action never runs.
TEST_F(Tree, ArgsRuleStopsTheAction) {
  auto st = run({"files", "upload"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "accepts between 1 and 2 arg(s), received 0");
  EXPECT_EQ(calls.runs, 0);
}

TEST_F(Tree, ActionGetsContextAndItsErrorIsReturned) {
  // The context carries a shared int; the action reads it back through value<int>(), which is
  // dereferenced, proving the same context reaches the action.
  auto ctx = Context::background().with_value(std::make_shared<int>(42));
  int seen = 0;
  list->action = [&](const Context& c, Command&, const Words&) -> Status {
    seen = *c.value<int>();
    return fail("boom");
  };
  auto st = root.execute(ctx, {"list"});
  ASSERT_FALSE(st);
  // The action's failure is returned unchanged, text and all.
  EXPECT_EQ(st.error().text(), "boom");
  EXPECT_EQ(seen, 42);
}

// Calls on the root record list's help; Calls on files record only what files's own function
// receives.
TEST_F(Tree, HelpFlagCallsTheSelectedCommandsHelpFunction) {
  record_help();
  Calls files_help;
  files->set_help_function([&](Command& cmd) { files_help.helped.push_back(&cmd); });

  ASSERT_TRUE(run({"list", "--help"}));
  // A grouped "-ah" sets all and help; help still wins over the action.
  ASSERT_TRUE(run({"ls", "-ah"}));
  // -h given before the command words still applies to the selected list, and extra positionals
  // are not checked.
  ASSERT_TRUE(run({"-h", "list", "a", "b"}));
  EXPECT_THAT(calls.helped, ElementsAre(list, list, list));

  // The nearest installed function wins and is given the selected command.
  ASSERT_TRUE(run({"files", "upload", "--help"}));
  EXPECT_THAT(files_help.helped, ElementsAre(upload));
  EXPECT_EQ(calls.helped.size(), 3u);
  EXPECT_EQ(calls.runs, 0);

  // --help=false is an ordinary flag value.
  ASSERT_TRUE(run({"list", "--help=false"}));
  EXPECT_EQ(calls.runs, 1);
}

TEST_F(Tree, HelpFlagIsAddedWithItsUsage) {
  // The run adds the help flag to the selected list, and it comes last among list's own flags.
  ASSERT_TRUE(run({"list"}));
  const Flag* h = list->flag("help");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->kind, FlagKind::Bool);
  EXPECT_EQ(h->shorthand, 'h');
  EXPECT_EQ(h->usage, "help for list");
  EXPECT_EQ(list->own_flags().back(), h);

  // Without the shorthand when a flag owns "h" already; never twice.
  upload->flags().add_string("host", 'h', "", "Host");
  upload->ensure_help_flag();
  upload->ensure_help_flag();
  EXPECT_EQ(upload->flag("help")->shorthand, 0);
  // Three local flags: force, host and help.
  EXPECT_EQ(upload->flags().all().size(), 3u);
  // -h now means host, so "x" is its value and help is not shown.
  ASSERT_TRUE(run({"files", "upload", "a", "-h", "x"}));
  EXPECT_EQ(upload->get_string("host").value(), "x");
}

// Two runs still leave four children (list, files, secret, help): the help command is installed
// once.
TEST_F(Tree, HelpCommandIsAppendedLastOnce) {
  record_help();
  ASSERT_TRUE(run({"list"}));
  ASSERT_TRUE(run({"list"}));
  auto kids = root.children();
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids.back()->name(), "help");
  EXPECT_EQ(kids.back()->use, "help [command]");

  // Commands added afterwards go before it.
  root.add(std::make_unique<Command>("completion [shell]"));
  kids = root.children();
  ASSERT_EQ(kids.size(), 5u);
  EXPECT_EQ(kids[3]->name(), "completion");
  EXPECT_EQ(kids[4]->name(), "help");

  // The help command walks names and aliases and calls the help function with the command found,
  // adding that command's help flag first.
  ASSERT_TRUE(run({"help", "files", "up"}));
  ASSERT_TRUE(run({"help", "ls"}));
  ASSERT_TRUE(run({"help"}));
  EXPECT_THAT(calls.helped, ElementsAre(upload, list, &root));
  EXPECT_EQ(upload->flag("help")->usage, "help for upload");

  // An unresolved path writes the topic error to err and still returns success without calling any
  // help function.
  ASSERT_TRUE(run({"help", "list", "extra"}));
  EXPECT_EQ(err.str(), "Unknown help topic \"list extra\"\n");
  EXPECT_EQ(calls.helped.size(), 3u);

  // The help command's own help.
  ASSERT_TRUE(run({"help", "--help"}));
  EXPECT_EQ(calls.helped.back(), root.children().back());
}

// A replacement help command with an action runs like any command and gets the words after "help"
// as positionals.
TEST_F(Tree, HelpCommandIsReplaceable) {
  Calls custom;
  auto mine = std::make_unique<Command>("help [command...]", "Explain a command or offline topic");
  mine->action = record(custom);
  Command* mine_ptr = mine.get();
  root.set_help_command(std::move(mine));
  ASSERT_TRUE(run({"help", "goals", "x"}));
  EXPECT_EQ(custom.ran, mine_ptr);
  EXPECT_THAT(custom.args, ElementsAre("goals", "x"));
  EXPECT_EQ(root.children().back(), mine_ptr);
  EXPECT_EQ(mine_ptr->command_path(), "vorn help");

  // Replacing after a run swaps the installed one rather than adding another.
  Calls second;
  auto other = std::make_unique<Command>("help", "Other");
  other->action = record(second);
  root.set_help_command(std::move(other));
  ASSERT_TRUE(run({"help"}));
  EXPECT_EQ(second.runs, 1);
  EXPECT_EQ(custom.runs, 1);
  auto kids = root.children();
  // Exactly one child named "help" remains, and it is the newer one.
  EXPECT_EQ(std::ranges::count_if(kids, [](const Command* c) { return c->name() == "help"; }), 1);
  EXPECT_EQ(kids.back()->short_help, "Other");
}

// A root with no children never gets a help command, so "help" is only a positional for its
// action.
TEST(HelpCommand, NotAddedToALeafRoot) {
  Command root("tool");
  Calls calls;
  root.action = record(calls);
  ASSERT_TRUE(root.execute(Context::background(), {"help"}));
  EXPECT_TRUE(root.children().empty());
  EXPECT_THAT(calls.args, ElementsAre("help"));
}

// execute() on a subcommand runs the whole tree from the root, so "ls" selects list and the root
// records the selection.
TEST_F(Tree, ExecuteFromASubcommandRunsTheTree) {
  ASSERT_TRUE(upload->execute(Context::background(), {"ls"}));
  EXPECT_EQ(calls.ran, list);
  EXPECT_EQ(root.executed(), list);
}

TEST_F(Tree, FindWalksNamesAndAliases) {
  struct Case {
    Words words;
    // A pointer to a Cli member, so each row can name its expected command before the tree exists;
    // null stands for the root.
    Command* Cli::*expected;
    Words rest;
  };
  // find() skips nothing: it stops at the first word that is not a child, so a leading "--json" or
  // "bogus" leaves the root and every word unconsumed.
  const Case cases[] = {
      {{}, nullptr, {}},
      {{"files", "up"}, &Cli::upload, {}},
      {{"files", "upload", "x", "y"}, &Cli::upload, {"x", "y"}},
      {{"ls", "files"}, &Cli::list, {"files"}},
      {{"bogus", "list"}, nullptr, {"bogus", "list"}},
      {{"--json", "list"}, nullptr, {"--json", "list"}},
      {{"secret"}, &Cli::secret, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto [cmd, rest] = root.find(c.words);
    EXPECT_EQ(cmd, c.expected == nullptr ? &root : this->*c.expected);
    EXPECT_EQ(rest, c.rest);
  }
  auto [cmd, rest] = files->find({"remove"});
  EXPECT_EQ(cmd->command_path(), "vorn files remove");
}

// use_line appends " [flags]" because flags apply to upload and its usage does not mention them.
TEST_F(Tree, NamesPathsAndStreams) {
  EXPECT_EQ(upload->name(), "upload");
  EXPECT_EQ(upload->command_path(), "vorn files upload");
  EXPECT_EQ(upload->use_line(), "vorn files upload <local> [remote] [flags]");
  EXPECT_EQ(&upload->root(), &root);
  EXPECT_EQ(&upload->out(), &out);
  EXPECT_EQ(&upload->err(), &err);
  EXPECT_TRUE(upload->has_name_or_alias("up"));
  // An empty word matches no name or alias.
  EXPECT_FALSE(upload->has_name_or_alias(""));

  io::StringWriter own;
  // Streams resolve to the nearest ancestor that set them: files's out now wins for upload, while
  // the null err still falls back to the root's.
  files->set_streams(nullptr, &own, nullptr);
  EXPECT_EQ(&upload->out(), &own);
  EXPECT_EQ(&upload->err(), &err);

  // A lone command with no flags registered gets no " [flags]" suffix.
  Command bare("bare");
  EXPECT_EQ(bare.use_line(), "bare");
}

// Without a recording help function, --help writes the default page to out. Flag columns are
// aligned, and the inherited level shows the root's default.
TEST_F(Tree, DefaultHelpPage) {
  ASSERT_TRUE(run({"list", "--help"}));
  const std::string page = out.str();
  EXPECT_THAT(page, ::testing::StartsWith("List computers\n\nUsage:\n  vorn list [flags]\n"));
  EXPECT_THAT(page, HasSubstr("\nAliases:\n  list, ls\n"));
  EXPECT_THAT(page, HasSubstr("  -w, --watch string      Refresh interval in seconds\n"));
  EXPECT_THAT(page, HasSubstr("      --retries int       Retries (default 3)\n"));
  EXPECT_THAT(page, HasSubstr("  -t, --tag stringArray   Filter by tag\n"));
  EXPECT_THAT(page, HasSubstr("  -h, --help              help for list\n"));
  EXPECT_THAT(page, HasSubstr("\nGlobal Flags:\n"));
  EXPECT_THAT(page, HasSubstr("      --level string      Level seen (default \"root\")\n"));
  // list has no children, so the page has no command listing.
  EXPECT_EQ(page.find("Available Commands"), std::string::npos);

  out.clear();
  // Runs first so the help command is installed and appears, last, in the root's page.
  ASSERT_TRUE(run({}));  // the root's own action here only records; ask for the page directly
  root.help();
  const std::string top = out.str();
  EXPECT_THAT(top, HasSubstr("Usage:\n  vorn [flags]\n  vorn [command]\n"));
  auto at = [&](const char* s) { return top.find(s); };
  // Children are listed in registration order with help last.
  EXPECT_LT(at("\n  list "), at("\n  files "));
  EXPECT_LT(at("\n  files "), at("\n  help "));
  EXPECT_THAT(top, HasSubstr("Use \"vorn [command] --help\" for more information about a command.\n"));

  // A group without an action has no use line of its own.
  EXPECT_THAT(help_page(*files), HasSubstr("Usage:\n  vorn files [command]\n\n"));
}

// A flag set used on its own, outside any command.
TEST(Flags, DefaultsSetAndReset) {
  FlagSet fs;
  Flag& s = fs.add_string("name", 'n', "dflt", "Name");
  Flag& i = fs.add_int("count", 0, 0, "Count");
  Flag& b = fs.add_bool("on", 'o', true, "On");
  Flag& a = fs.add_string_array("tag", 0, "Tags");
  // Registration sets the current value from the default.
  EXPECT_EQ(s.string_value, "dflt");
  EXPECT_TRUE(b.bool_value);
  EXPECT_EQ(s.default_text(), "dflt");
  // An int default of 0 and an array with no default both show as "" in help; a true bool shows
  // "true".
  EXPECT_EQ(i.default_text(), "");
  EXPECT_EQ(b.default_text(), "true");
  EXPECT_EQ(a.default_text(), "");
  EXPECT_TRUE(s.takes_value());
  EXPECT_FALSE(b.takes_value());

  ASSERT_TRUE(i.set("-12"));
  ASSERT_TRUE(a.set("x"));
  ASSERT_TRUE(a.set("y"));
  EXPECT_EQ(i.int_value, -12);
  EXPECT_THAT(a.array_value, ElementsAre("x", "y"));
  EXPECT_TRUE(i.changed);
  EXPECT_FALSE(s.changed);

  // The error text names the flag by display name and quotes the rejected value.
  auto bad = i.set("--1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid argument \"--1\" for \"--count\" flag: parsing \"--1\": invalid syntax");
  EXPECT_FALSE(i.set("+-1"));
  EXPECT_FALSE(i.set("1 "));
  // The int64 minimum parses, while one past the maximum is rejected.
  EXPECT_TRUE(i.set("-9223372036854775808"));
  EXPECT_FALSE(i.set("9223372036854775808"));

  // reset() restores the default, empties the array and clears changed.
  i.reset();
  a.reset();
  EXPECT_EQ(i.int_value, 0);
  EXPECT_TRUE(a.array_value.empty());
  EXPECT_FALSE(i.changed);

  EXPECT_EQ(fs.lookup("count"), &i);
  EXPECT_EQ(fs.lookup_shorthand('o'), &b);
  // 0 means "no shorthand", so it never matches a flag registered without one.
  EXPECT_EQ(fs.lookup_shorthand(0), nullptr);
  EXPECT_EQ(fs.lookup("missing"), nullptr);
  EXPECT_THAT(fs.all(), ElementsAre(&s, &i, &b, &a));
}

// own_flags() merges local and persistent flags by their global registration order, not one set
// after the other.
TEST(Flags, OwnFlagsKeepRegistrationOrderAcrossSets) {
  Command cmd("cmd");
  Flag& a = cmd.flags().add_bool("a", 0, false, "");
  Flag& b = cmd.persistent_flags().add_bool("b", 0, false, "");
  Flag& c = cmd.flags().add_bool("c", 0, false, "");
  EXPECT_THAT(cmd.own_flags(), ElementsAre(&a, &b, &c));
}

// A getter fails when the name is unknown, when the kind differs, or when the flag applies only to
// a descendant.
TEST_F(Tree, TypedGettersRefuseWrongFlags) {
  auto missing = list->get_string("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "flag accessed but not defined: nope");
  EXPECT_FALSE(list->get_int("watch"));
  EXPECT_FALSE(list->get_bool("limit"));
  EXPECT_FALSE(list->get_string_array("all"));
  EXPECT_FALSE(root.get_string("watch"));  // a child's local flag does not apply upwards
}

// vorn [--json]
//   list (eager)
//   files|fs (deferred group; persistent --level)
//     upload|up <local> [-f/--force]
//   agent (deferred, hidden)
// Each deferred child counts its builds.
struct Deferred {
  // Constant summary; only the first alias slot is filled, and the unused slots must not become
  // aliases.
  static constexpr Summary kFiles{.use = "files", .short_help = "Move files", .aliases = {"fs"}};
  static constexpr Summary kAgent{.use = "agent [port]", .short_help = "Not listed", .hidden = true};

  // Each build closure counts its calls and builds from the same Summary, so the built header
  // matches the placeholder as add_deferred requires.
  Deferred() {
    root.set_streams(nullptr, &out, &err);
    root.set_help_function([this](Command& cmd) { calls.helped.push_back(&cmd); });
    root.persistent_flags().add_bool("json", 0, false, "Emit machine-readable JSON");
    // list is an eager child, set up through the reference add() returns.
    root.add(std::make_unique<Command>("list", "List computers")).action = record(calls);
    root.add_deferred(kFiles, [this] {
      ++files_builds;
      auto files = std::make_unique<Command>(kFiles);
      files->persistent_flags().add_string("level", 0, "files", "Level seen");
      auto& upload = files->add(std::make_unique<Command>("upload <local>", "Upload a file"));
      upload.aliases = {"up"};
      upload.args = exact_args(1);
      upload.flags().add_bool("force", 'f', false, "Overwrite");
      upload.action = record(calls);
      return files;
    });
    root.add_deferred(kAgent, [this] {
      ++agent_builds;
      auto agent = std::make_unique<Command>(kAgent);
      agent->action = record(calls);
      return agent;
    });
  }

  // Reads names through summaries(), which builds nothing.
  Words names() const {
    Words out;
    for (const Command* c : root.summaries()) out.push_back(c->name());
    return out;
  }

  io::StringWriter out, err;
  Calls calls;
  Command root{"vorn", "Your computers"};
  int files_builds = 0;
  int agent_builds = 0;
};

TEST(DeferredChild, SummariesShowTheHeaderWithoutBuilding) {
  Deferred t;
  auto kids = t.root.summaries();
  ASSERT_EQ(kids.size(), 3u);
  const Command& files = *kids[1];
  EXPECT_TRUE(files.deferred());
  EXPECT_EQ(files.name(), "files");
  EXPECT_EQ(files.short_help, "Move files");
  // Unused alias slots in the summary yield no aliases.
  EXPECT_THAT(files.aliases, ElementsAre("fs"));  // the unused entries are no aliases
  EXPECT_FALSE(files.hidden);
  const Command& agent = *kids[2];
  EXPECT_EQ(agent.use, "agent [port]");
  EXPECT_TRUE(agent.aliases.empty());
  EXPECT_TRUE(agent.hidden);
  EXPECT_EQ(files.parent(), &t.root);

  // A placeholder that is not hidden stands for a listed command as it is.
  EXPECT_TRUE(t.root.has_visible_children());
  // Installs help without running the tree, so the listing can be checked while both counters stay
  // at zero.
  t.root.ensure_help_command();
  EXPECT_EQ(t.names(), (Words{"list", "files", "agent", "help"}));
  EXPECT_EQ(t.files_builds, 0);
  EXPECT_EQ(t.agent_builds, 0);
}

TEST(DeferredChild, BuiltOnceByWhateverHandsItOut) {
  struct Case {
    const char* what;
    std::function<void(Deferred&)> step;
    int files_builds;
    int agent_builds;
  };
  // Each step runs twice and the build counts must not rise the second time. Only what is handed
  // out gets built: find_child("list") builds nothing, while children() and the help page build
  // both.
  const Case cases[] = {
      {"find_child by alias", [](Deferred& t) { t.root.find_child("fs"); }, 1, 0},
      {"find_child of another", [](Deferred& t) { t.root.find_child("list"); }, 0, 0},
      {"find", [](Deferred& t) { t.root.find({"files", "up"}); }, 1, 0},
      {"children", [](Deferred& t) { t.root.children(); }, 1, 1},
      {"execute", [](Deferred& t) { ASSERT_TRUE(t.root.execute(Context::background(), {"fs", "up", "a"})); }, 1, 0},
      {"execute of the hidden one",
       [](Deferred& t) { ASSERT_TRUE(t.root.execute(Context::background(), {"agent"})); }, 0, 1},
      {"help command",
       [](Deferred& t) { ASSERT_TRUE(t.root.execute(Context::background(), {"help", "files"})); }, 1, 0},
      {"help page", [](Deferred& t) { (void)help_page(t.root); }, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Deferred t;
    c.step(t);
    c.step(t);  // a second time builds nothing more
    EXPECT_EQ(t.files_builds, c.files_builds);
    EXPECT_EQ(t.agent_builds, c.agent_builds);
    // Built or not, each keeps its place, and the help command stays last.
    t.root.ensure_help_command();
    EXPECT_EQ(t.names(), (Words{"list", "files", "agent", "help"}));
    // The files slot stays a placeholder exactly when no step built it.
    EXPECT_EQ(t.root.summaries()[1]->deferred(), c.files_builds == 0);
  }
}

// After a run, the built group sits in the placeholder's slot with the root as its parent, and
// every accessor returns that same node.
TEST(DeferredChild, TheBuiltNodeIsTheOneTheTreeWalks) {
  Deferred t;
  ASSERT_TRUE(t.root.execute(Context::background(), {"--json", "fs", "up", "-f", "--level=x", "a.txt"}));
  Command* files = t.root.find_child("files");
  ASSERT_NE(files, nullptr);
  EXPECT_FALSE(files->deferred());
  EXPECT_EQ(files->parent(), &t.root);
  EXPECT_EQ(t.root.summaries()[1], files);
  EXPECT_EQ(t.root.children()[1], files);

  Command* upload = t.calls.ran;
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->parent(), files);
  EXPECT_EQ(upload->command_path(), "vorn files upload");
  EXPECT_THAT(t.calls.args, ElementsAre("a.txt"));
  EXPECT_TRUE(upload->get_bool("force").value_or(false));
  // level comes from the persistent flag the build closure registered, reached through the built
  // group.
  EXPECT_EQ(upload->get_string("level").value_or(""), "x");  // the built group's persistent flag
  EXPECT_TRUE(upload->get_bool("json").value_or(false));
  EXPECT_EQ(&upload->out(), &t.out);
  EXPECT_EQ(t.root.find({"files", "upload"}).first, upload);

  // The built group's own rules apply: its help, and its child's argument count.
  ASSERT_TRUE(t.root.execute(Context::background(), {"files"}));
  EXPECT_THAT(t.calls.helped, ElementsAre(files));
  Status st = t.root.execute(Context::background(), {"files", "upload"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(t.files_builds, 1);
}

}  // namespace
}  // namespace vorn::cli
