/*
 * Pins parse, expand, extract_global_flags, root_command_name, help_requested and
 * boolean_flag_enabled with tables of lines and expected results. split parses a line and counts a
 * parse failure as a test failure, so the tables list only lines that parse. kValueFlags is the
 * value-flag set the expand and root tests share.
 */
#include "internal/shell/line_parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/command/shell_quote.hpp"

namespace vorn::shell {
namespace {

Words split(std::string_view line) {
  auto words = parse(line);
  EXPECT_TRUE(words.has_value()) << line;
  // On failure the empty list keeps the comparison going, so the line is still reported.
  return words.value_or(Words{});
}

const ValueFlags kValueFlags = {"--since", "--tail", "-n", "--base-url", "--session"};

TEST(Parse, QuotingAndEscapes) {
  struct Case {
    std::string line;
    Words words;
  };
  // Among these: a backslash in single quotes stays, and 'it''s' joins into "its". Inside double
  // quotes "\b" keeps its backslash while \", \\, \$ and \` drop it. $, ~, * and backticks are
  // plain characters.
  const std::vector<Case> cases = {
      {"", {}},
      {"   \t  ", {}},
      {"ls", {"ls"}},
      {"  rm   alpha\tbeta  ", {"rm", "alpha", "beta"}},
      {"create alpha \"my computer\"", {"create", "alpha", "my computer"}},
      {"create alpha my\\ computer", {"create", "alpha", "my computer"}},
      {"echo 'a\\b' 'it''s'", {"echo", "a\\b", "its"}},
      {"echo \"a\\b\" \"\\\"\\\\\\$\\`\"", {"echo", "a\\b", "\"\\$`"}},
      {"echo \"it's\" 'say \"hi\"'", {"echo", "it's", "say \"hi\""}},
      {"a\"b c\"'d e'f", {"ab cd ef"}},
      {"''", {""}},
      {"'' \"\"", {"", ""}},
      {"x ''", {"x", ""}},
      {"\\'", {"'"}},
      {"\\\\", {"\\"}},
      {"$HOME ~ * `date`", {"$HOME", "~", "*", "`date`"}},
      {"caf\xC3\xA9 na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}},
  };
  // The line itself is the failure message, so a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(split(c.line), c.words) << c.line;
}

TEST(Parse, UnfinishedQuotesAndEscapes) {
  struct Case {
    std::string line;
    std::string error;
  };
  // A trailing backslash inside single quotes is literal, so only the quote is unfinished. Inside
  // double quotes it escapes the end of the line, so the escape is unfinished.
  const std::vector<Case> cases = {
      {"echo 'abc", "unfinished quote"},
      {"echo \"abc", "unfinished quote"},
      {"echo abc\\", "unfinished escape"},
      {"echo 'abc\\", "unfinished quote"},
      {"echo \"abc\\", "unfinished escape"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().text(), c.error) << c.line;
  }
}

TEST(Parse, QuotedWordsComeBackAsThemselves) {
  const std::vector<Words> lists = {
      {"plain", "two words", ""},
      {"it's", "\"double\"", "back\\slash", "$dollar", "`tick`"},
      {"'", "''", "a'b'c", "\t", "caf\xC3\xA9 \xE2\x80\xA6"},
  };
  for (const auto& words : lists) {
    std::string line;
    // Words such as the empty word, a lone tab and a single quote are quoted with the command
    // package's quoting, to show that parse reads that quoting back exactly.
    for (const auto& w : words) line += (line.empty() ? "" : " ") + command::shell_quote_always(w);
    EXPECT_EQ(split(line), words) << line;
  }
}

TEST(Expand, ProgramNameGlobalFlagsAndLs) {
  struct Case {
    std::string line;
    Words args;
  };
  // "vorn vorn ls" drops only the first program name; the second "vorn" then leads, so "ls" is not
  // renamed. "audit --since --json" keeps "--json" as the value. A trailing "--base-url" takes no
  // value from after "--", and nothing after "--" moves.
  const std::vector<Case> cases = {
      {"", {}},
      {"ls", {"list"}},
      {"--json ls", {"list", "--json"}},
      {"ls -l", {"list", "-l"}},
      {"list ls", {"list", "ls"}},
      {"vorn", {"help"}},
      {"vorn --json rm alpha", {"rm", "alpha", "--json"}},
      {"vorn vorn ls", {"vorn", "ls"}},
      {"vorn ls", {"list"}},
      {"--base-url u exec alpha -- echo --json", {"exec", "alpha", "--base-url", "u", "--", "echo", "--json"}},
      {"--base-url=u --json=false whoami", {"whoami", "--base-url=u", "--json=false"}},
      {"audit --since --json", {"audit", "--since", "--json"}},
      {"logs --tail=5 --json alpha", {"logs", "--tail=5", "alpha", "--json"}},
      {"exec alpha --base-url", {"exec", "alpha", "--base-url"}},
      {"exec alpha --base-url -- x", {"exec", "alpha", "--base-url", "--", "x"}},
      {"-- --json ls", {"--", "--json", "ls"}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(split(c.line), kValueFlags), c.args) << c.line;
}

TEST(Expand, GlobalFlagsSplitFromTheRest) {
  auto flags = extract_global_flags(split("--json exec -n 3 alpha --base-url x -- --json"), kValueFlags);
  // "-n 3" stays together in rest as a value flag with its value, and the "--json" after "--"
  // stays with the command.
  EXPECT_EQ(flags.global, (Words{"--json", "--base-url", "x"}));
  EXPECT_EQ(flags.rest, (Words{"exec", "-n", "3", "alpha", "--", "--json"}));
}

TEST(WordTests, RootCommandHelpAndBooleanFlags) {
  struct Root {
    std::string line;
    std::string root;
  };
  // "delete --help=false alpha" keeps its root because false does not enable help. "'' list" gives
  // "" because the empty word is the first non-flag word, and "-x" has no root at all.
  const std::vector<Root> roots = {
      {"--json delete alpha", "delete"},
      {"delete alpha -h", ""},
      {"delete --help=false alpha", "delete"},
      {"delete --help=1 alpha", ""},
      {"--tail 5 list", "list"},
      {"--tail=5 list", "list"},
      {"list -- --help", "list"},
      {"--version", ""},
      {"list --version", ""},
      {"-x", ""},
      {"", ""},
      {"'' list", ""},
  };
  for (const auto& r : roots) EXPECT_EQ(root_command_name(split(r.line), kValueFlags), r.root) << r.line;

  EXPECT_TRUE(help_requested(split("rm alpha --help")));
  EXPECT_TRUE(help_requested(split("-h")));
  EXPECT_FALSE(help_requested(split("rm alpha -- --help")));
  // "no" is not one of the enabling values.
  EXPECT_FALSE(help_requested(split("rm --help=no")));

  struct Flag {
    std::string word;
    std::vector<std::string_view> flags;
    bool enabled;
  };
  // "--forced" does not match "--force", because the name before "=" must equal a listed flag
  // exactly. "-y=0" is disabled by its value.
  const std::vector<Flag> flags = {
      {"--force=TRUE", {"--force"}, true}, {"--force=true", {"--force"}, true}, {"--force=True", {"--force"}, true},
      {"--force=1", {"--force"}, true},    {"--force=t", {"--force"}, true},    {"--force=T", {"--force"}, true},
      {"--force", {"--force"}, true},      {"-y", {"--force", "-y"}, true},     {"--force=yes", {"--force"}, false},
      {"--force=", {"--force"}, false},    {"--force=tRue", {"--force"}, false}, {"--forced", {"--force"}, false},
      {"-y=0", {"-y"}, false},
  };
  for (const auto& f : flags) EXPECT_EQ(boolean_flag_enabled(f.word, f.flags), f.enabled) << f.word;
}

}  // namespace
}  // namespace vorn::shell
