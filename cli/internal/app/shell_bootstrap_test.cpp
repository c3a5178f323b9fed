/*
 * Tests account discovery against a fake service, covering each outcome and how many requests it
 * costs, plus an unreachable service, the shell's validate callback and the colour and SSH
 * options. HOME points at a nonexistent directory so no configuration file supplies a credential,
 * leaving VORN_API_KEY as the only one.
 */
#include "internal/app/shell_bootstrap.hpp"

#include <gtest/gtest.h>

#include "fake_service/fake_service.hpp"

namespace vorn::app {
namespace {

// One discovery case: whether an environment key is set, whoami's status, the computers reply, the
// expected state and the expected request count.
struct Row {
  std::string name;
  bool key;
  int whoami;
  std::string computers;  // the reply to GET /api/computers
  shell::AccountState want;
  // Zero when no credential stops discovery before any request, one when whoami fails, two when
  // both requests run.
  std::size_t requests;
};

// The signed-in row shows " bravo " trimmed and the list sorted by byte value with "Zed" first and
// "alpha" kept twice; a blank slug or a non-list member leaves the state not loaded.
TEST(DiscoverAccount, EachOutcome) {
  const Row rows[] = {
      {"no credential", false, 200, "", {{}, true, false, true}, 0},
      {"signed in",
       true,
       200,
       R"({"computers":[{"slug":" bravo "},{"slug":"Zed"},{"slug":"alpha"},{"slug":"alpha"}]})",
       {{"Zed", "alpha", "alpha", "bravo"}, false, true, true},
       2},
      {"computers invalid", true, 200, R"({"computers":[{"slug":"a"},{"slug":"  "}]})", {{}, false, true, false}, 2},
      {"computers not a list", true, 200, R"({"computers":{}})", {{}, false, true, false}, 2},
      {"credential refused", true, 401, "", {{}, true, false, true}, 1},
      {"service failing", true, 500, "", {{}, false, true, false}, 1},
  };
  for (const auto& row : rows) {
    fake::FakeService fake;
    fake.route("GET", "/api/auth/whoami",
               fake::Reply::json(row.whoami, row.whoami == 200 ? R"({"email":"a@b.c"})" : R"({"detail":"no"})"));
    // Rows with no computers reply register no route, and their request count shows the list is
    // never asked for.
    if (!row.computers.empty()) fake.route("GET", "/api/computers", fake::Reply::json(200, row.computers));
    Env env{{"HOME", "/nonexistent"}, {"VORN_BASE_URL", fake.base_url()}};
    if (row.key) env["VORN_API_KEY"] = "vk_test";
    auto got = discover_account(Context::background(), env);
    EXPECT_EQ(got.computers, row.want.computers) << row.name;
    EXPECT_EQ(got.signed_out, row.want.signed_out) << row.name;
    EXPECT_EQ(got.authenticated, row.want.authenticated) << row.name;
    EXPECT_EQ(got.loaded, row.want.loaded) << row.name;
    EXPECT_EQ(fake.requests().size(), row.requests) << row.name;
  }
}

// Port 1 on loopback gives a failed whoami that is not authentication_required, so the credential
// still counts while nothing is loaded.
TEST(DiscoverAccount, UnreachableServiceKeepsTheStateButCountsTheCredential) {
  Env env{{"HOME", "/nonexistent"}, {"VORN_BASE_URL", "http://127.0.0.1:1"}, {"VORN_API_KEY", "vk_test"}};
  auto got = discover_account(Context::background(), env);
  EXPECT_TRUE(got.authenticated);
  EXPECT_FALSE(got.signed_out);
  EXPECT_FALSE(got.loaded);
}

// "alpha" succeeds, "ghost" has no route and yields the typed not-found error, and "bravo" fails
// with the service's own text.
TEST(ShellValidate, NotFoundIsTypedAndOtherFailuresKeepTheirText) {
  fake::FakeService fake;
  fake.route("GET", "/api/computers/alpha", fake::Reply::json(200, R"({"id":"cmp","slug":"alpha"})"));
  fake.route("GET", "/api/computers/bravo", fake::Reply::json(500, R"({"detail":"boom"})"));
  io::StringReader in("");
  io::StringWriter out, err;
  SystemIO sys{&in, &out, &err, true, true, false,
               Env{{"HOME", "/nonexistent"}, {"VORN_BASE_URL", fake.base_url()}, {"VORN_API_KEY", "vk_test"}}};
  // A bare root command is enough here, since validate uses only the copied environment.
  auto root_tree = shell_options(cli::Command("vorn"), sys);
  EXPECT_TRUE(root_tree.validate(Context::background(), "alpha"));
  auto missing = root_tree.validate(Context::background(), "ghost");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find<shell::ComputerNotFound>(), nullptr);
  EXPECT_EQ(missing.error().text(), "computer not found");
  auto failing = root_tree.validate(Context::background(), "bravo");
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().find<shell::ComputerNotFound>(), nullptr);
  EXPECT_EQ(failing.error().text(), "boom");
}

// Rows show that NO_COLOR disables colour even when empty, "dumb" disables it, "DUMB" with
// VORN_SSH=1 keeps it, and only VORN_SSH=1 closes after logout.
TEST(ShellOptions, ColourAndTheAccountSshSession) {
  struct Case {
    Env env;
    bool color;
    bool close_after_logout;
  } cases[] = {
      {{{"TERM", "xterm"}}, true, false},
      {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, false, false},
      {{{"TERM", "dumb"}}, false, false},
      {{{"TERM", "DUMB"}, {"VORN_SSH", "1"}}, true, true},
      {{{"TERM", "xterm"}, {"VORN_SSH", "true"}}, true, false},
  };
  for (auto& c : cases) {
    c.env["HOME"] = "/nonexistent";
    io::StringReader in("");
    io::StringWriter out, err;
    SystemIO sys{&in, &out, &err, true, true, false, c.env};
    auto o = shell_options(cli::Command("vorn"), sys);
    EXPECT_EQ(o.color, c.color);
    EXPECT_EQ(o.close_after_logout, c.close_after_logout);
    // No key and no configuration file, so every case starts signed out.
    EXPECT_TRUE(o.signed_out);
  }
}

}  // namespace
}  // namespace vorn::app
