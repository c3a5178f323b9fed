/*
 * Checks each word against all three quoting functions at once, so any difference between them is
 * visible on one row. The rows cover plain words, a leading dash, embedded and doubled single
 * quotes, the empty word (bare only in the hint form), a blank, "$HOME", shell-safe punctuation
 * and a UTF-8 "é", which every form quotes.
 */
#include "internal/command/shell_quote.hpp"

#include <gtest/gtest.h>

namespace vorn::command {
namespace {

TEST(ShellQuote, ThreeQuotings) {
  struct Case {
    std::string word;
    std::string command;  // as one word of shell_command
    std::string hint;     // shell_quote
    std::string always;   // shell_quote_always
  } cases[] = {
      {"ls", "ls", "ls", "'ls'"},
      {"-la", "-la", "-la", "'-la'"},
      {"it's", R"('it'"'"'s')", R"('it'\''s')", R"('it'"'"'s')"},
      {"", "''", "", "''"},
      {"a b", "'a b'", "'a b'", "'a b'"},
      {"web-1.dev_x", "web-1.dev_x", "web-1.dev_x", "'web-1.dev_x'"},
      {"user@host:/tmp/a,b=c+d%", "user@host:/tmp/a,b=c+d%", "'user@host:/tmp/a,b=c+d%'",
       "'user@host:/tmp/a,b=c+d%'"},
      {"$HOME", "'$HOME'", "'$HOME'", "'$HOME'"},
      {"''", R"(''"'"''"'"'')", R"(''\'''\''')", R"(''"'"''"'"'')"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'", "'caf\xc3\xa9'", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(shell_command({c.word}), c.command);
    EXPECT_EQ(shell_quote(c.word), c.hint);
    EXPECT_EQ(shell_quote_always(c.word), c.always);
  }
  // Words are joined with single blanks, an empty word keeps its place as '', and no words give an
  // empty line.
  EXPECT_EQ(shell_command({"ls", "-la", "it's"}), R"(ls -la 'it'"'"'s')");
  EXPECT_EQ(shell_command({"echo", "", "x"}), "echo '' x");
  EXPECT_EQ(shell_command({}), "");
}

}  // namespace
}  // namespace vorn::command
