/*
 * Drives app::run through dispatch() with in-memory streams and checks each run's exit status and
 * the exact text on standard output and standard error. The cases cover the requests answered
 * before the tree is built (`--check`, `--version`, completion), how JSON mode is chosen, unknown
 * words and help topics, a bare command with and without consoles, and failed writes of the
 * dispatch's own output. Several tests walk the whole command tree, so a new group or command is
 * checked without a new case. The last two compare deferred registration with a fully built tree.
 */
#include "internal/app/app.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/app/command_helpers.hpp"
#include "internal/app/help.hpp"
#include "internal/app/human_help.hpp"
#include "internal/app/root.hpp"
#include "platform/cli/completion.hpp"
#include "platform/json/json.hpp"

namespace vorn::app {
namespace {

// One run's exit status and everything it wrote to each stream.
struct Outcome {
  int status;
  std::string out, err;
};

// `consoles` sets all three console flags together, and the environment holds only HOME. With
// out_override the run writes there, so the returned `out` is the unused StringWriter's empty
// text.
Outcome dispatch(std::vector<std::string> args, bool consoles = false, io::Writer* out_override = nullptr) {
  io::StringReader in("");
  io::StringWriter out, err;
  SystemIO sys{&in, out_override ? out_override : &out, &err, consoles, consoles, consoles, Env{{"HOME", "/nonexistent"}}};
  int status = run(Context::background(), args, sys);
  return {status, out.str(), err.str()};
}

// `--check` is answered early only when it is the sole argument. With another word the full parse
// runs, rejects it as an unknown flag with status 2, and reports in JSON because `--json` was
// given.
TEST(Dispatch, CheckIsOnlyTheSoleArgument) {
  auto ok = dispatch({"--check"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "vorn ok\n");
  EXPECT_EQ(ok.err, "");

  auto mixed = dispatch({"--check", "--json"});
  EXPECT_EQ(mixed.status, 2);
  EXPECT_EQ(mixed.out, "");
  EXPECT_EQ(mixed.err, "{\"success\":false,\"code\":\"invalid_arguments\",\"error\":\"unknown flag: --check\"}\n");
}

// The scan finds `--version` among the command words and answers it before the unknown command
// `bogus` or the unknown flag `--nope` is ever executed.
TEST(Dispatch, VersionAnywhereAmongTheCommandWords) {
  auto text = dispatch({"bogus", "--version", "--nope"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "vorn 0.10.4 (standalone CLI)\n");

  auto record = dispatch({"--version", "--json"});
  EXPECT_EQ(record.status, 0);
  auto v = json::parse(record.out);
  ASSERT_TRUE(v.has_value()) << record.out;
  std::vector<std::string> keys;
  // Fixed key order, checked on the raw text.
  EXPECT_TRUE(record.out.starts_with("{\"success\":true,\"product\":\"vorncomputer\",\"version\":\"0.10.4\",\"revision\":\""))
      << record.out;
  // `released` must follow the quoted revision string directly, which pins the key order without
  // fixing the revision value.
  EXPECT_NE(record.out.find("\",\"released\":"), std::string::npos);
  EXPECT_TRUE(record.out.ends_with(",\"accountSshProtocol\":\"1\"}\n")) << record.out;
  EXPECT_EQ(record.out.back(), '\n');
}

// Here `--version` is taken as the value of `--base-url`, so the run succeeds but prints no
// version line. After `--` it is positional, so `bogus` fails as an unknown command.
TEST(Dispatch, VersionAsAFlagValueOrAfterDashIsNotScanned) {
  auto value = dispatch({"--base-url", "--version"});
  EXPECT_EQ(value.status, 0);
  EXPECT_EQ(value.out.find("standalone CLI"), std::string::npos);

  auto dashed = dispatch({"bogus", "--", "--version"});
  EXPECT_EQ(dashed.status, 2);
  EXPECT_EQ(dashed.err, "Error: No command registered for `bogus`\n");
}

// Every case fails with status 2 on `bogus`, so only the form of the error on stderr shows which
// mode was chosen. The last `--json` word decides: `--json=false` switches it off, while
// `--json=no` leaves it on. A `--json` that is a flag's value or comes after `--` does not count.
TEST(Dispatch, JsonModeIsTheLastDecidingWord) {
  struct Case {
    std::vector<std::string> args;
    bool json;
  } cases[] = {
      {{"bogus", "--json=false", "--json"}, true},
      {{"bogus", "--json", "--json=false"}, false},
      {{"bogus", "--json", "--json=no"}, true},
      {{"bogus", "--json=T"}, true},
      {{"bogus", "--base-url", "--json"}, false},
      {{"bogus", "--", "--json"}, false},
  };
  for (const auto& c : cases) {
    auto o = dispatch(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.starts_with("{\"success\":false"), c.json) << o.err;
    EXPECT_EQ(o.err.starts_with("Error: "), !c.json) << o.err;
  }
}

// Help-topic errors join every unknown word before the help flag, so `bogus help --help` reports
// the topic "bogus help". Each case writes nothing to stdout.
TEST(Dispatch, UnknownWordsAndHelpTopics) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bogus"}, "Error: No command registered for `bogus`\n"},
      {{"--json", "bogus", "extra"},
       "{\"success\":false,\"code\":\"invalid_arguments\",\"error\":\"No command registered for `bogus`\"}\n"},
      {{"bogus", "--help"}, "Error: unknown help topic: bogus\n"},
      {{"-h", "bogus"}, "Error: unknown help topic: bogus\n"},
      {{"bogus", "help", "--help"}, "Error: unknown help topic: bogus help\n"},
      {{"--json", "bogus", "-h"},
       "{\"success\":false,\"code\":\"invalid_arguments\",\"error\":\"unknown help topic: bogus\"}\n"},
      {{"--nope"}, "Error: unknown flag: --nope\n"},
  };
  for (const auto& c : cases) {
    auto o = dispatch(c.args);
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// Every command that only groups others, with its path from the root.
void collect_groups(const cli::Command& cmd, std::vector<std::string> path,
                    std::vector<std::vector<std::string>>& groups) {
  // Depth-first walk; each child gets its own copy of the path, so sibling paths never share
  // words.
  for (const cli::Command* child : cmd.children()) {
    auto words = path;
    words.push_back(child->name());
    // A group is a command with no action and at least one child.
    if (!child->action && !child->children().empty()) groups.push_back(words);
    collect_groups(*child, words, groups);
  }
}

// A group given a word it has no command for has done nothing, so it fails as
// the root does, where its help alone still succeeds.
TEST(Dispatch, UnknownWordUnderEveryGroupIsAUsageError) {
  Root root = new_root(false, command::Dependencies{});
  std::vector<std::vector<std::string>> groups;
  collect_groups(*root.command, {}, groups);
  // These named groups must be present, so an empty walk cannot make the loop below pass without
  // checking anything.
  for (const auto& named : std::vector<std::vector<std::string>>{
           {"ssh-keys"}, {"files"}, {"network"}, {"secrets"}, {"service"}}) {
    EXPECT_NE(std::find(groups.begin(), groups.end(), named), groups.end()) << named[0];
  }
  for (const auto& group : groups) {
    SCOPED_TRACE(::testing::PrintToString(group));
    auto words = group;
    // The extra word "x" shows that the error names the first unknown word, not the last.
    words.insert(words.end(), {"bogus", "x"});
    auto text = dispatch(words);
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "Error: No command registered for `bogus`\n");

    words.push_back("--json");
    auto json = dispatch(words);
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.out, "");
    EXPECT_EQ(json.err,
              "{\"success\":false,\"code\":\"invalid_arguments\",\"error\":\"No command registered for `bogus`\"}\n");

    // The same group with no further word prints its help and succeeds, and `--help` gives the
    // identical page.
    auto alone = dispatch(group);
    EXPECT_EQ(alone.status, 0);
    EXPECT_NE(alone.out, "");
    EXPECT_EQ(alone.err, "");
    auto asked = group;
    asked.push_back("--help");
    EXPECT_EQ(dispatch(asked).out, alone.out);
    std::vector<std::string> via_help{"help"};
    via_help.insert(via_help.end(), group.begin(), group.end());
    // Some group names are reference topics too, which help prefers.
    auto helped = dispatch(via_help);
    EXPECT_EQ(helped.status, 0);
    EXPECT_NE(helped.out, "");
  }
}

// The generic summary is for commands nobody described; every real one says
// what it does, except the hidden agent `proxy start` runs, which has none.
TEST(Dispatch, EveryCommandHasItsOwnSummary) {
  Root root = new_root(false, command::Dependencies{});
  std::vector<std::vector<std::string>> paths{{}};
  // An index loop is needed because push_back inside it may invalidate iterators. The vector grows
  // while it is read, giving a breadth-first walk of every path.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const cli::Command* cmd = root.command->find(paths[i]).first;
    ASSERT_NE(cmd, nullptr);
    for (const cli::Command* child : cmd->children()) {
      auto words = paths[i];
      words.push_back(child->name());
      paths.push_back(words);
    }
  }
  // The only path expected to show the generic summary.
  const std::vector<std::string> undescribed{"_proxy_agent"};
  for (const auto& path : paths) {
    auto words = path;
    words.insert(words.end(), {"--help", "--json"});
    auto o = dispatch(words);
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(path);
    // The generic summary must appear for exactly this one path and be absent from every other.
    EXPECT_EQ(o.out.find(R"("summary":"Vorn Computers command help")") != std::string::npos, path == undescribed)
        << ::testing::PrintToString(path) << o.out;
  }
  // Confirms the hidden agent is really in the tree, so the exception above applies to something.
  EXPECT_NE(std::find(paths.begin(), paths.end(), undescribed), paths.end());
}

TEST(Dispatch, TheProxyAgentsHelpShowsTheGenericSummary) {
  auto page = dispatch({"_proxy_agent", "--help"});
  EXPECT_EQ(page.status, 0);
  // The text page opens with the command line, a rule of the same width, then the summary and the
  // Usage heading.
  EXPECT_TRUE(page.out.starts_with("vorn _proxy_agent\n─────────────────\n\nVorn Computers command help\n\nUsage\n"))
      << page.out;

  auto document = dispatch({"_proxy_agent", "--help", "--json"});
  EXPECT_EQ(document.status, 0);
  EXPECT_TRUE(document.out.starts_with(
      R"({"success":true,"command":"vorn _proxy_agent","summary":"Vorn Computers command help","usage":)"))
      << document.out;
}

TEST(Dispatch, HelpOfTheRootAndOfTheHelpCommand) {
  auto root = dispatch({"--help"});
  EXPECT_EQ(root.status, 0);
  EXPECT_NE(root.out.find("vorn"), std::string::npos);
  EXPECT_EQ(root.err, "");

  auto help = dispatch({"help", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("help"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST(Dispatch, BareCommandWithoutConsolesIsRefused) {
  auto o = dispatch({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: command is required; run vorn --help\n");
}

// Flagged as consoles but no terminal descriptors: the shell is chosen and
// refuses before drawing anything.
TEST(Dispatch, BareCommandOnConsolesStartsTheShell) {
  // consoles=true sends a bare run to the shell, which still fails with status 1 because the test
  // streams are not real terminals.
  auto o = dispatch({}, true);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: account shell requires an interactive terminal\n");
}

TEST(Dispatch, FailedWritesOfItsOwnOutputAreApiErrors) {
  // Only stdout fails, so each failure is reported on the working stderr with status 1. In JSON
  // mode it carries the api_error code.
  io::FailingWriter broken("write: broken pipe");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--check"}, "Error: write: broken pipe\n"},
      {{"--version"}, "Error: write: broken pipe\n"},
      {{"--version", "--json"},
       "{\"success\":false,\"code\":\"api_error\",\"error\":\"write: broken pipe\"}\n"},
      {{"--help"}, "Error: write: broken pipe\n"},
  };
  for (const auto& c : cases) {
    auto o = dispatch(c.args, false, &broken);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err);
  }
}

// What each Tab press pays for: completion builds the top-level commands it
// walks into and none of the others.
TEST(Dispatch, CompletionBuildsOnlyTheCommandsItWalksInto) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> built;
  } cases[] = {
      {{""}, {}},
      {{"fi"}, {}},
      {{"-"}, {}},
      {{"--base-url", "x", "l"}, {}},
      {{"bogus", ""}, {}},
      {{"help", ""}, {}},
      {{"files", ""}, {"files"}},
      {{"fs", "u"}, {"files"}},
      {{"files", "upload", "--"}, {"files"}},
      {{"proxy", "st"}, {"proxy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Root root = new_root(false, command::Dependencies{}, command::Registration::Deferred);
    (void)cli::complete(*root.command, c.words);
    std::vector<std::string> built;
    for (const cli::Command* child : root.command->summaries()) {
      const std::string name = child->name();
      // `completion` and `help` are left out of the comparison.
      if (!child->deferred() && name != "completion" && name != "help") built.push_back(name);
    }
    EXPECT_EQ(built, c.built);
  }
}

// An ordinary run registers the top-level commands deferred, so what the root's
// help pages, the catalog and the help-topic check list must come from the
// headers alone, and read exactly as from the built tree.
TEST(Dispatch, RootListingsReadOnlyHeaders) {
  // The views that list the root: both help pages, the catalog, the JSON help document, and two
  // unknown-help checks joined into one string.
  auto listings = [](const cli::Command& root) {
    return std::vector<std::string>{root_human_help(root), human_help(root), command_catalog(root),
                                    json::write(help_json(help_document(root))),
                                    unknown_help_root(root, {"bogus", "--help"}, tree_value_flags()) +
                                        unknown_help_root(root, {"fs", "--help"}, tree_value_flags())};
  };
  Root built = new_root(false, command::Dependencies{});
  Root deferred = new_root(false, command::Dependencies{}, command::Registration::Deferred);
  // The deferred tree must give byte-for-byte the same listings as the fully built one.
  EXPECT_EQ(listings(*deferred.command), listings(*built.command));
  // After all the listings, every top-level command except `completion` and `help` is still
  // deferred, so producing them built nothing.
  for (const cli::Command* child : deferred.command->summaries()) {
    const std::string name = child->name();
    if (name != "completion" && name != "help") {
      EXPECT_TRUE(child->deferred()) << name;
    }
  }
}

}  // namespace
}  // namespace vorn::app
