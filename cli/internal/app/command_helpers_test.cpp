/*
 * Table-driven tests of the pre-scans, run against a small fixed value-flag set rather than the
 * real tree. Further tests check that the tree walk and the fixed table agree, and that parser
 * errors come out coded. Each case lists the input words and the exact words or text expected.
 */
#include "internal/app/command_helpers.hpp"

#include <gtest/gtest.h>

#include "internal/app/root.hpp"
#include "internal/output/output.hpp"

namespace vorn::app {
namespace {

using Words = std::vector<std::string>;

// A value-taking flag in long and short form plus --watch/-w covers every scan; --json and -h are
// absent, so they act as boolean words.
const ValueFlags kValueFlags = {"--base-url", "--watch", "-w", "--name", "-n"};

// A trailing value flag keeps no value, one just before "--" does not take the dash, and
// "--base-url=x" does not consume the next word.
TEST(PreScan, CommandArgumentsStepOverFlagValuesAndStopAtDash) {
  struct Case {
    Words args;
    Words want;
  } cases[] = {
      {{"list", "--base-url", "x", "--json"}, {"list", "--base-url", "--json"}},
      {{"--base-url=x", "--version"}, {"--base-url=x", "--version"}},
      {{"--base-url"}, {"--base-url"}},
      {{"--base-url", "--", "--version"}, {"--base-url"}},
      {{"create", "alpha", "--", "--version"}, {"create", "alpha"}},
      {{"-n", "box", "-w"}, {"-n", "-w"}},
  };
  for (const auto& c : cases) {
    Words got;
    for (const auto& a : command_arguments(c.args, kValueFlags)) got.push_back(a.value);
    EXPECT_EQ(got, c.want);
  }
  // "v" is skipped as the value of --name, so "b" keeps its index of 3 in args.
  auto positions = command_arguments({"a", "--name", "v", "b"}, kValueFlags);
  ASSERT_EQ(positions.size(), 3u);
  EXPECT_EQ(positions[2].index, 3u);
}

// A watch flag at the end, before "--", or followed by a global flag becomes "--watch=2". A number
// stays its value. A watch word after "--" or used as another flag's value is untouched. Only the
// first bare one changes.
TEST(PreScan, BareWatchBecomesTwoSeconds) {
  struct Case {
    Words args;
    Words want;
  } cases[] = {
      {{"list", "-w"}, {"list", "--watch=2"}},
      {{"list", "--watch", "--json"}, {"list", "--watch=2", "--json"}},
      {{"list", "--watch", "--base-url=x"}, {"list", "--watch=2", "--base-url=x"}},
      {{"list", "--watch", "-h"}, {"list", "--watch=2", "-h"}},
      {{"list", "--watch", "5"}, {"list", "--watch", "5"}},
      {{"list", "--watch", "--", "x"}, {"list", "--watch=2", "--", "x"}},
      {{"list", "--name", "-w"}, {"list", "--name", "-w"}},
      {{"list", "-w", "-w"}, {"list", "-w", "--watch=2"}},
      {{"list", "-w", "--json", "-w"}, {"list", "--watch=2", "--json", "-w"}},
      {{"--", "-w"}, {"--", "-w"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_bare_watch(c.args, kValueFlags), c.want);
}

TEST(PreScan, NestedHelpTopic) {
  EXPECT_EQ(nested_help_topic({"list", "help", "--help"}, kValueFlags), "list help");
  EXPECT_EQ(nested_help_topic({"list", "help"}, kValueFlags), "");
  EXPECT_EQ(nested_help_topic({"help", "help", "-h"}, kValueFlags), "");
  EXPECT_EQ(nested_help_topic({"list", "extra", "-h"}, kValueFlags), "");
  // --name consumes the first "help", so the positional words are "list" and "help".
  EXPECT_EQ(nested_help_topic({"--name", "help", "list", "help", "-h"}, kValueFlags), "list help");
}

// Hidden children and aliases count as known roots. A flag's value or a word after "--" is never
// taken for the root. A run without a help flag gives nothing.
TEST(PreScan, UnknownHelpRootKnowsNamesAliasesAndHiddenCommands) {
  cli::Command root("vorn");
  auto list = std::make_unique<cli::Command>("list");
  list->aliases = {"ls"};
  root.add(std::move(list));
  auto hidden = std::make_unique<cli::Command>("_agent");
  hidden->hidden = true;
  root.add(std::move(hidden));
  struct Case {
    Words args;
    std::string want;
  } cases[] = {
      {{"bogus", "--help"}, "bogus"},  {{"ls", "--help"}, ""},     {{"_agent", "-h"}, ""},
      {{"help", "--help"}, ""},        {{"bogus"}, ""},            {{"--name", "x", "list", "-h"}, ""},
      {{"--json", "-h"}, ""},          {{"-h", "--", "bogus"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unknown_help_root(root, c.args, kValueFlags), c.want);
}

// The hidden group is still walked. Boolean flags are dropped, and array flags count as value
// flags. Flags without a shorthand give only the long name.
TEST(PreScan, ShellValueFlagsWalkTheWholeTree) {
  cli::Command root("vorn");
  root.persistent_flags().add_bool("json", 0, false, "");
  root.persistent_flags().add_string("base-url", 0, "", "");
  auto group = std::make_unique<cli::Command>("files");
  group->hidden = true;
  auto leaf = std::make_unique<cli::Command>("upload");
  leaf->flags().add_int("count", 'c', 0, "");
  leaf->flags().add_string_array("exclude", 0, "");
  leaf->flags().add_bool("force", 'f', false, "");
  group->add(std::move(leaf));
  root.add(std::move(group));
  ValueFlags want = {"--base-url", "--count", "-c", "--exclude"};
  EXPECT_EQ(shell_value_flags(root), want);
}

// The dispatch steps over the values of every flag in the tree without building
// it; a flag added to any command without its line in the table fails here.
TEST(PreScan, TreeValueFlagsAreThoseOfTheBuiltTree) {
  Root root = new_root(false, command::Dependencies{});
  root.command->ensure_help_command();
  const ValueFlags table = tree_value_flags();
  const ValueFlags tree = shell_value_flags(*root.command);
  // Checking both ways also catches a table entry that no command declares.
  for (const std::string& name : tree) EXPECT_TRUE(table.contains(name)) << name << " is missing from the table";
  for (const std::string& name : table) EXPECT_TRUE(tree.contains(name)) << name << " is in no command of the tree";
}

// Camel-case flag names are kebab-cased, unknown-command text shrinks to the name, and kebab text
// passes unchanged. Every result is invalid_arguments with exit 2.
TEST(NormalizeError, RewritesParserMessages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"unknown command \"bogus\" for \"vorn\"\n\nDid you mean this?\n\tbogo", "No command registered for `bogus`"},
      {"unknown command \"open", "No command registered for `open`"},
      {"unknown flag: --baseURL", "unknown flag: --base-u-r-l"},
      {"flag needs an argument: --remotePort and --x9Y", "flag needs an argument: --remote-port and --x9-y"},
      {"invalid argument \"x\" for \"-n, --count\" flag", "invalid argument \"x\" for \"-n, --count\" flag"},
      {"---Ab -Cd", "----ab -Cd"},
  };
  for (const auto& c : cases) {
    Error e = normalize_error(Error(c.in));
    const auto* d = e.find<output::Error>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->message, c.want);
    EXPECT_EQ(d->code, "invalid_arguments");
    EXPECT_EQ(d->exit_code, 2);
  }
  // A coded error keeps its own message and status code through the wrap instead of becoming
  // invalid_arguments.
  Error coded = normalize_error(Error::wrap("ctx", output::make_error("gone", "not_found", 1, 404)));
  EXPECT_EQ(coded.find<output::Error>()->message, "gone");
  EXPECT_EQ(coded.find<output::Error>()->status_code, 404);
}

}  // namespace
}  // namespace vorn::app
