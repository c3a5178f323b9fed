/*
 * Checks completion against a fixture tree that has persistent flags, aliases, a command group, a
 * hidden command and a hidden flag. Each word list is compared on candidate values and directive,
 * and the exact response text is checked. Script generation is tried for all four shells with
 * descriptions on and off, along with its two error cases. A tree of deferred commands shows that
 * only commands completion walks into get built.
 */
#include "platform/cli/completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace vorn::cli {
namespace {

using Words = std::vector<std::string>;

// An action that does nothing and succeeds, attached to runnable commands in the fixtures.
Action noop() {
  return [](const Context&, Command&, const Words&) -> Status { return ok(); };
}

// vorn [--json] [--base-url s]
//   list|ls [-w/--watch s] [-a/--all] [--secret-flag (hidden)]
//   files (group)
//     upload|up <local> [remote] [-f/--force]
//     remove
//   agent (hidden)
//   help (the parser's, installed by complete())
struct CompletionTree {
  CompletionTree() {
    // Persistent root flags appear among list's inherited flags, e.g. "--json" for {"list",
    // "--js"}.
    root.persistent_flags().add_bool("json", 0, false, "Emit machine-readable JSON");
    root.persistent_flags().add_string("base-url", 0, "", "Vorn Computers API base URL");
    root.action = noop();
    auto& list = root.add(std::make_unique<Command>("list", "List computers"));
    list.aliases = {"ls"};
    // The usage holds a tab and a newline to exercise the one-line cut of descriptions.
    list.flags().add_string("watch", 'w', "", "Refresh\tinterval\nin seconds");
    list.flags().add_bool("all", 'a', false, "Show all");
    list.flags().add_bool("secret-flag", 0, false, "Not offered").hidden = true;
    list.action = noop();
    auto& files = root.add(std::make_unique<Command>("files", "Move files"));
    // The use string carries argument placeholders, yet the completed name is "upload".
    auto& upload = files.add(std::make_unique<Command>("upload <local> [remote]", "Upload a file"));
    upload.aliases = {"up", "put"};
    upload.flags().add_bool("force", 'f', false, "Overwrite");
    upload.action = noop();
    files.add(std::make_unique<Command>("remove <path>", "Remove a file")).action = noop();
    auto& agent = root.add(std::make_unique<Command>("agent", "Hidden"));
    agent.hidden = true;
    agent.action = noop();
  }
  Command root{"vorn", "Your computers"};
};

Words values(const Completion& c) {
  Words out;
  for (const auto& candidate : c.candidates) out.push_back(candidate.value);
  return out;
}

TEST(Completion, CandidatesForTheLastWord) {
  struct Case {
    Words words;
    Words want;
    unsigned directive;
  } cases[] = {
      {{}, {"list", "files", "help"}, kNoFileFallback},
      {{""}, {"list", "files", "help"}, kNoFileFallback},
      {{"l"}, {"list"}, kNoFileFallback},
      {{"ls"}, {"ls"}, kNoFileFallback},  // an alias only when the name does not fit
      {{"a"}, {}, kNoFileFallback},       // hidden commands are never offered
      {{"files", ""}, {"upload", "remove"}, kNoFileFallback},
      {{"files", "p"}, {"put"}, kNoFileFallback},
      {{"--json", "fi"}, {"files"}, kNoFileFallback},
      // A value flag's value is stepped over; "list" here is not the command.
      {{"--base-url", "list", "h"}, {"help"}, kNoFileFallback},
      {{"--base-url", ""}, {}, 0},
      {{"list", "-w", ""}, {}, 0},
      {{"list", "-aw", ""}, {}, 0},
      {{"list", "--js"}, {"--json"}, kNoFileFallback},
      {{"list", "-"}, {"--all", "-a", "--base-url", "--help", "-h", "--json", "--watch", "-w"}, kNoFileFallback},
      {{"list", "-w"}, {"-w"}, kNoFileFallback},
      {{"list", "--watch=5"}, {}, 0},
      {{"files", "up", "--"}, {"--base-url", "--force", "--help", "--json"}, kNoFileFallback},
      {{"files", "upload", "a.txt", ""}, {}, 0},
      {{"files", "upload", "a.txt", "r"}, {}, 0},
      {{"bogus", "fi"}, {}, 0},
      {{"list", "--", "--j"}, {}, 0},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, since complete() installs the help command and flag into the
    // tree it is given.
    CompletionTree t;
    Completion got = complete(t.root, c.words);
    std::string label = ::testing::PrintToString(c.words);
    EXPECT_EQ(values(got), c.want) << label;
    EXPECT_EQ(got.directive, c.directive) << label;
  }
}

TEST(Completion, ResponseLinesCarryOneLineDescriptions) {
  CompletionTree t;
  // The description is cut at the newline, and its tab becomes a space.
  EXPECT_EQ(completion_response(complete(t.root, {"list", "--w"})), "--watch\tRefresh interval\n:1\n");
  EXPECT_EQ(completion_response(complete(t.root, {"files", "r"})), "remove\tRemove a file\n:1\n");
  // At a flag's value no candidate is written, only ":0".
  EXPECT_EQ(completion_response(complete(t.root, {"--base-url", ""})), ":0\n");
  EXPECT_EQ(completion_response(Completion{{{"x", ""}}, 0}), "x\n:0\n");
}

TEST(Completion, ScriptsForEveryShellNameTheProgramAndTheRequest) {
  CompletionTree t;
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    for (bool descriptions : {true, false}) {
      auto script = completion_script(t.root, shell, descriptions);
      ASSERT_TRUE(script.has_value()) << shell;
      EXPECT_THAT(*script, ::testing::HasSubstr("completion for vorn\n")) << shell;
      EXPECT_THAT(*script, ::testing::HasSubstr(" __complete ")) << shell;
      // Any "@WORD@" left unreplaced would reach the shell verbatim.
      EXPECT_FALSE(std::regex_search(*script, std::regex("@[A-Z_]+@"))) << shell << ": placeholder left";
    }
  }
  auto unknown = completion_script(t.root, "tcsh", true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "unsupported completion shell: tcsh");

  // The '$' makes the name fail the plain-name check, so no script is produced.
  Command odd{"my$tool"};
  EXPECT_FALSE(completion_script(odd, "bash", false).has_value());
}

TEST(Completion, BuildsOnlyTheDeferredCommandsItWalksInto) {
  static constexpr Summary kFiles{.use = "files", .short_help = "Move files", .aliases = {"fs"}};
  static constexpr Summary kList{.use = "list", .short_help = "List computers", .aliases = {"ls"}};
  struct Case {
    Words words;
    std::string response;
    int files_builds;
  } cases[] = {
      {{""}, "files\tMove files\nlist\tList computers\nhelp\tHelp about any command\n:1\n", 0},
      {{"l"}, "list\tList computers\n:1\n", 0},
      {{"fs"}, "fs\tMove files\n:1\n", 0},
      {{"-"}, "--help\tHelp for vorn\n-h\tHelp for vorn\n:1\n", 0},
      {{"fs", ""}, "upload\tUpload a file\n:1\n", 1},
      {{"files", "upload", "--f"}, "--force\tOverwrite\n:1\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Command root{"vorn", "Your computers"};
    root.flags().add_bool("help", 'h', false, "Help for vorn");
    int files_builds = 0;
    int list_builds = 0;
    root.add_deferred(kFiles, [&] {
      ++files_builds;
      auto files = std::make_unique<Command>(kFiles);
      auto& upload = files->add(std::make_unique<Command>("upload", "Upload a file"));
      upload.flags().add_bool("force", 0, false, "Overwrite");
      upload.action = noop();
      return files;
    });
    root.add_deferred(kList, [&] {
      ++list_builds;
      return std::make_unique<Command>(kList);
    });
    EXPECT_EQ(completion_response(complete(root, c.words)), c.response);
    EXPECT_EQ(files_builds, c.files_builds);
    // list is offered by name but never built, since completion never walks into it.
    EXPECT_EQ(list_builds, 0);
  }
}

}  // namespace
}  // namespace vorn::cli
