// The command set as a whole: its order in the tree, and the refusals that come
// before any request.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/command/computer/computer_test_fixture.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

using testing::RunSetup;

class ComputerCommandsTest : public testing::ComputerCommandTest {};

TEST_F(ComputerCommandsTest, TopLevelOrder) {
  auto o = vorn({"--help", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  json::Value doc = json::parse(o.out).value();
  ASSERT_NE(doc.find("subcommands"), nullptr);
  std::vector<std::string> names;
  for (const auto& item : doc.find("subcommands")->items()) names.push_back(item.as_string());
  const std::vector<std::string> computers = {"create", "list",   "info",   "url",      "share", "start",
                                              "stop",   "delete", "network", "switch", "terminal", "enter"};
  auto first = std::find(names.begin(), names.end(), "create");
  ASSERT_LE(first + computers.size(), names.end());
  EXPECT_EQ(std::vector<std::string>(first, first + computers.size()), computers);
  // What serves and shows a computer's public address comes after running commands in it.
  auto exec = std::find(names.begin(), names.end(), "exec");
  ASSERT_NE(exec, names.end());
  ASSERT_LE(exec + 3, names.end());
  EXPECT_EQ(std::vector<std::string>(exec + 1, exec + 3), (std::vector<std::string>{"service", "access"}));
}

TEST_F(ComputerCommandsTest, RefusedBeforeAnyRequest) {
  const RunSetup console{.input_tty = true, .output_tty = true, .error_tty = true};
  const std::string not_names = R"(": "." and ".." are not names)";
  struct Case {
    std::vector<std::string> args;
    RunSetup setup;
    std::string err;
  } cases[] = {
      {{"network", "set", "", "open"}, {}, "Error: computer is required\n"},
      {{"network", "set", " ", "open"}, {}, "Error: computer is required\n"},
      {{"network", "set", ".", "open"}, {}, "Error: invalid computer \"." + not_names + "\n"},
      {{"network", "set", "box", "OPEN"}, {}, "Error: network mode must be open, allowlist, or none\n"},
      {{"network", "set", "box", "allowlist"}, {}, "Error: allowlist requires at least one host\n"},
      {{"network", "set", "box", "none", "a.example"}, {}, "Error: none does not accept hosts\n"},
      {{"network", "set", "box"}, {}, "Error: requires at least 2 arg(s), only received 1\n"},
      {{"network", "default", "open", "x"}, {}, "Error: accepts 0 arg(s), received 1\n"},
      {{"network", "default", "show", "x"}, {}, "Error: accepts 0 arg(s), received 1\n"},
      {{"network", "default", "allowlist"}, {}, "Error: requires at least 1 arg(s), only received 0\n"},
      {{"network", "show"}, {}, "Error: computer is required\n"},
      {{"network", "denials", ".."}, {}, "Error: invalid computer \".." + not_names + "\n"},
      {{"share", ".."}, console, "Error: invalid computer \".." + not_names + "\n"},
      {{"share", "box"}, {}, "Error: visibility is required; run vorn share public box or vorn share private box\n"},
      {{"share", " box ", "--json"}, console,
       R"({"success":false,"code":"invalid_arguments","error":"visibility is required; run vorn share public box or vorn share private box"})"
       "\n"},
      {{"share", "public"}, {}, "Error: computer is required\n"},
      {{"share", "private", "."}, {}, "Error: invalid computer \"." + not_names + "\n"},
      {{"share"}, console, "Error: computer is required\n"},
      {{"access", "logs", "box", "--tail", "0"}, {}, "Error: tail must be between 1 and 200\n"},
      {{"access", "logs", "box", "--tail", "201"}, {}, "Error: tail must be between 1 and 200\n"},
      {{"access", "logs"}, {}, "Error: computer is required\n"},
      {{"access", "logs", "."}, {}, "Error: invalid computer \"." + not_names + "\n"},
      // switch checks the branch, the repository, the branch name and --from, in that order.
      {{"switch", "--repo", "bad"}, {}, "Error: Git branch is required\n"},
      {{"switch", "a..b"}, {}, "Error: repo must be in owner/name format\n"},
      {{"switch", "a..b", "--repo", "o/r/x"}, {}, "Error: repo must be in owner/name format\n"},
      {{"switch", "a..b", "--repo", "o/r", "--from", "main"}, {}, "Error: branch name is invalid\n"},
      {{"switch", "b", "--repo", "o/r", "--from", "main"}, {}, "Error: --from requires --create\n"},
  };
  for (const auto& c : cases) {
    auto o = vorn(c.args, c.setup);
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorn::command
