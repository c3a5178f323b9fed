#include "internal/command/top_level.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::command {
namespace {

// A summary answers for its command until the command is built, so the two
// must never drift apart: every top-level command's built node carries the
// header it was registered with, and its names and aliases select it.
TEST(TopLevel, EverySummaryIsTheHeaderOfItsCommand) {
  cli::Command root("vorn");
  add(root, Dependencies{}, Registration::Deferred);
  struct Header {
    std::string use;
    std::string short_help;
    std::vector<std::string> aliases;
    bool hidden;
    bool deferred;
  };
  std::vector<Header> summaries;
  for (const cli::Command* c : root.summaries()) {
    summaries.push_back({c->use, c->short_help, c->aliases, c->hidden, c->deferred()});
  }
  const std::vector<cli::Command*> built = root.children();
  ASSERT_EQ(built.size(), summaries.size());
  for (std::size_t i = 0; i < built.size(); ++i) {
    const Header& summary = summaries[i];
    const cli::Command& cmd = *built[i];
    SCOPED_TRACE(summary.use);
    EXPECT_TRUE(summary.deferred);
    EXPECT_FALSE(cmd.deferred());
    EXPECT_EQ(cmd.use, summary.use);
    EXPECT_EQ(cmd.short_help, summary.short_help);
    EXPECT_EQ(cmd.aliases, summary.aliases);
    EXPECT_EQ(cmd.hidden, summary.hidden);
    EXPECT_EQ(cmd.parent(), &root);
    // What a placeholder that is not hidden is taken to be before it is built.
    if (!cmd.hidden) {
      EXPECT_TRUE(cmd.action || cmd.has_visible_children());
    }
    EXPECT_EQ(root.find_child(cmd.name()), &cmd);
    for (const std::string& alias : cmd.aliases) EXPECT_EQ(root.find_child(alias), &cmd) << alias;
  }
}

}  // namespace
}  // namespace vorn::command
