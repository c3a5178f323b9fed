/*
 * Tests the branch and repository validators on names they must refuse or accept, decode_workspace
 * on a table of switch and plan replies, and the switch command end to end against a fake service.
 * The decode table pairs each reply with either the human lines it yields or the label its error
 * names. The command test runs every case twice, once with --json appended, and checks stdout,
 * stderr and the last request sent.
 */
#include "internal/command/computer/workspace_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/command/computer/computer_model.hpp"
#include "internal/command/computer/computer_test_fixture.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

TEST(ValidGitBranch, GitsRulesForOneName) {
  for (std::string bad : {"@", "-x", "a/", "a.", "a.lock", "a..b", "a//b", "a@{1}", "a b", "a~1", "a^", "a:b", "a?",
                          "a*", "a[b", "a\\b", "a\x7f", "a\tb", "a\nb"}) {
    // PrintToString escapes control characters, so a failing case stays readable in the test
    // output.
    EXPECT_FALSE(valid_git_branch(bad)) << ::testing::PrintToString(bad);
  }
  // Built with an explicit length because a string literal would end at the NUL.
  EXPECT_FALSE(valid_git_branch(std::string("a\0b", 3)));
  // Accepted names include an "@" not followed by "{", ".lock" not at the end, and non-ASCII
  // letters.
  for (std::string good : {"feature/x", "@x", "release-1.2", "main", "a.lock.b", "fix/über-straße", "a@b"}) {
    EXPECT_TRUE(valid_git_branch(good)) << good;
  }
}

TEST(ValidRepository, OwnerAndNameAsAWhole) {
  for (std::string good : {"vorn-dev/cli.v2", "a/b", "A_1/b-2.c"}) EXPECT_TRUE(valid_repository(good)) << good;
  // The empty string, stray whitespace, a newline at either end, an extra path part and a
  // non-ASCII owner are all refused.
  for (std::string bad : {"", "a", "a/b/c", "a b/c", "a/b ", "a/", "/b", "a/b\n", "\na/b", "ä/b"}) {
    EXPECT_FALSE(valid_repository(bad)) << ::testing::PrintToString(bad);
  }
}

TEST(DecodeWorkspace, PlansSwitchesAndWhatTheyShow) {
  const std::string base = R"("repo":"o/r","branch":"feat","action":"reuse")";
  const std::string computer = R"("computer":{"id":"cmp_1","slug":"feat-box","status":"running"})";
  // The cases show the decoding rules: a plan shows ready and reason but not its computer, a
  // switch shows its computer and permission preflight but not its reason, nulls count as absent,
  // unknown keys are ignored, underscores in reason and status become spaces, and a switch needs a
  // computer with a non-empty slug.
  struct Case {
    std::string name;
    bool plan;
    std::string reply;
    // When lines is empty the case expects decoding to fail, with error as the label after the
    // fixed prefix.
    std::vector<std::string> lines;  // empty: `error` is expected
    std::string error;
  } cases[] = {
      {"a plan without a computer", true, "{" + base + R"(,"ready":false,"reason":"missing_permission"})",
       {"Plan: reuse o/r#feat", "Ready: no", "Reason: missing permission"}, ""},
      {"a plan's computer is not shown", true, "{" + base + "," + computer + R"(,"ready":true})",
       {"Plan: reuse o/r#feat", "Ready: yes"}, ""},
      {"a switch with its computer; its reason is not shown", false,
       "{" + base + "," + computer + R"(,"reason":"a_b","unknown":[1])" +
           R"(,"permission_preflight":{"provider":"github","repository":"o/r","status":"needs_write_access",)"
           R"("permissions":["contents:write","pull_requests:write"]}})",
       {"Workspace: reuse o/r#feat", "Permission preflight: needs write access (contents:write, pull_requests:write on o/r)",
        "Computer: feat-box"},
       ""},
      {"nulls leave fields absent", true, "{" + base + R"(,"ready":null,"reason":null,"computer":null})",
       {"Plan: reuse o/r#feat"}, ""},
      {"a switch without a computer", false, "{" + base + "}", {}, "response.computer"},
      {"a switch whose computer has no slug", false, "{" + base + R"(,"computer":{"id":"cmp_1","slug":""}})", {},
       "response.computer"},
      {"a kind mismatch inside a plan's computer", true, "{" + base + R"(,"computer":{"id":7}})", {},
       "response.workspace"},
      {"a kind mismatch inside the policy", false,
       "{" + base + R"(,"computer":{"id":"c","slug":"s","network_policy":{"allowed_hosts":"x"}}})", {},
       "response.workspace"},
      {"ready as a word", true, "{" + base + R"(,"ready":"yes"})", {}, "response.workspace"},
      {"no action", true, R"({"repo":"o/r","branch":"feat","action":""})", {}, "response.workspace"},
      {"not an object", true, R"(["o/r"])", {}, "response.workspace"},
  };
  // Each case checks either the exact error text or the exact lines, with the case name attached
  // to any failure.
  for (const auto& c : cases) {
    auto workspace = decode_workspace(json::parse(c.reply).value(), c.plan);
    if (c.lines.empty()) {
      ASSERT_FALSE(workspace.has_value()) << c.name;
      // A missing computer or slug is labelled response.computer; a wrong kind anywhere, including
      // inside a plan's computer or the network policy, an empty action or a non-object reply is
      // labelled response.workspace.
      EXPECT_EQ(workspace.error().text(), "server returned invalid response: " + c.error) << c.name;
    } else {
      ASSERT_TRUE(workspace.has_value()) << c.name << ": " << workspace.error().text();
      EXPECT_EQ(workspace_lines(c.plan, *workspace), c.lines) << c.name;
    }
  }
}

class SwitchTest : public testing::ComputerCommandTest {};

TEST_F(SwitchTest, SendsOneRequestAndPrintsTheReply) {
  // The job number is 2^53+1, which a double cannot hold exactly; the JSON case expects it back
  // digit for digit.
  reply("POST", "/api/workspaces/switch",
        R"({"repo":"o/r","branch":"feature/x","action":"create","computer":{"id":"cmp_1","slug":"fx"},"job":9007199254740993})");
  reply("POST", "/api/workspaces/switch/plan", R"({"repo":"o/r","branch":"b","action":"create_branch","ready":false})");
  // The first case also checks that the spaces around " feature/x " are gone from the sent body;
  // the second uses the checkout alias, the -c short flag and --plan.
  struct Case {
    std::vector<std::string> args;
    std::string target, body, human, json;
  } cases[] = {
      {{"switch", " feature/x ", "--repo", "o/r"}, "/api/workspaces/switch",
       R"({"branch":"feature/x","create":false,"repo":"o/r"})", "Workspace: create o/r#feature/x\nComputer: fx\n",
       R"({"success":true,"workspace":{"action":"create","branch":"feature/x","computer":{"id":"cmp_1","slug":"fx"},)"
       R"("job":9007199254740993,"repo":"o/r"}})"},
      {{"checkout", "b", "--repo", "o/r", "-c", "--from", "main", "--plan"}, "/api/workspaces/switch/plan",
       R"({"branch":"b","create":true,"from":"main","repo":"o/r"})", "Plan: create_branch o/r#b\nReady: no\n",
       R"({"plan":{"action":"create_branch","branch":"b","ready":false,"repo":"o/r"},"success":true})"},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      auto args = c.args;
      if (json) args.push_back("--json");
      auto o = vorn(args);
      ASSERT_EQ(o.status, 0) << o.err;
      // JSON output has its keys in name order plus success:true and a newline; human output is
      // the decoded lines.
      EXPECT_EQ(o.out, json ? c.json + "\n" : c.human);
      EXPECT_EQ(o.err, "");
      // Both replies stay registered, so the target check shows which endpoint --plan chose.
      auto sent = fake.requests().back();
      EXPECT_EQ(sent.method, "POST");
      EXPECT_EQ(sent.target, c.target);
      EXPECT_EQ(sent.body, c.body);
    }
  }

  // Registering the switch path again changes its reply to one without a computer.
  reply("POST", "/api/workspaces/switch", R"({"repo":"o/r","branch":"b","action":"create"})");
  auto missing = vorn({"switch", "b", "--repo", "o/r"});
  EXPECT_EQ(missing.status, 1);
  // The decode failure reaches stderr with exit status 1 and nothing on stdout, even though the
  // service answered.
  EXPECT_EQ(missing.err, "Error: server returned invalid response: response.computer\n");
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace vorn::command
