#include "internal/command/command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/config/config.hpp"

namespace vorn::command {
namespace {

namespace fs = std::filesystem;

std::string gateway() { return std::string(buildinfo::ssh_gateway_host()); }

// A private configuration directory per test, so no real login is ever read.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VORN_TEST_TMP");
    fs::path root = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    std::string tmpl = (root / "command-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Env env(std::initializer_list<std::pair<const std::string, std::string>> extra = {}) const {
    Env e{{"HOME", dir_.string()}, {"XDG_CONFIG_HOME", dir_.string()}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  void write_config(const Env& e, const std::string& text) const {
    auto p = config::path(e);
    ASSERT_TRUE(p.has_value());
    fs::create_directories(fs::path(*p).parent_path());
    std::ofstream(*p) << text;
  }

  fs::path dir_;
};

// The root's persistent --json and --base-url flags over one API-backed command,
// as the real tree has them.
struct Probe {
  std::unique_ptr<cli::Command> root = std::make_unique<cli::Command>("vorn");
  io::StringWriter out;
  io::StringWriter err;
  bool called = false;
  std::string base_url;
  bool json = false;

  Status execute(const Env& env, std::vector<std::string> args, const ClientAction& action) {
    Dependencies deps{.out = &out, .err = &err, .env = env};
    root->set_streams(nullptr, &out, &err);
    root->persistent_flags().add_bool("json", 0, false, "Emit machine-readable JSON");
    root->persistent_flags().add_string("base-url", 0, "", "API base URL");
    auto probe = std::make_unique<cli::Command>("probe");
    probe->action = [this, action, deps](const Context& ctx, cli::Command& cmd, const std::vector<std::string>&) {
      return run(
          cmd, false,
          [this, action](const Context& c, const api::Client& client, const output::Writer& w) -> Status {
            called = true;
            base_url = client.base_url();
            json = w.json();
            return action ? action(c, client, w) : ok();
          },
          deps, ctx);
    };
    root->add(std::move(probe));
    return root->execute(Context::background(), args);
  }
};

void expect_output_error(const Status& st, const std::string& message, std::string_view code, int exit_code,
                         int status_code = 0) {
  ASSERT_FALSE(st.has_value());
  const auto* e = st.error().find<output::Error>();
  ASSERT_NE(e, nullptr) << st.error().text();
  EXPECT_EQ(e->message, message);
  EXPECT_EQ(e->code, code);
  EXPECT_EQ(e->exit_code, exit_code);
  EXPECT_EQ(e->status_code, status_code);
}

template <class T>
Status status_of(const Result<T>& r) {
  if (r) return ok();
  return fail(r.error());
}

using RunnerTest = ConfigDir;

TEST_F(RunnerTest, AccountSSHSessionPinsTheEndpoint) {
  const std::string ssh_key = "vorn_ssh_0123456789";
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> args;
    std::optional<std::string> want_base_url;  // none: refused before the action
  } cases[] = {
      {"flag with the default value refused", env({{"VORN_SSH", "1"}, {"VORN_API_KEY", ssh_key}}),
       {"probe", "--base-url", std::string(buildinfo::default_api_endpoint())}, std::nullopt},
      {"flag in = form refused", env({{"VORN_SSH", "1"}, {"VORN_API_KEY", "  " + ssh_key + " "}}),
       {"--base-url=http://elsewhere.example", "probe"}, std::nullopt},
      {"environment endpoint applies without the flag",
       env({{"VORN_SSH", "1"}, {"VORN_API_KEY", ssh_key}, {"VORN_BASE_URL", "http://gateway.internal:8080"}}),
       {"probe"}, "http://gateway.internal:8080"},
      {"ordinary key: flag used", env({{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_live_abc"}}),
       {"probe", "--base-url", "http://flag.example"}, "http://flag.example"},
      {"VORN_SSH=true: flag used", env({{"VORN_SSH", "true"}, {"VORN_API_KEY", ssh_key}}),
       {"probe", "--base-url", "http://flag.example"}, "http://flag.example"},
      {"flag beats environment outside ssh", env({{"VORN_BASE_URL", "http://env.example"}}),
       {"probe", "--base-url", "http://flag.example/"}, "http://flag.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    Status st = p.execute(c.env, c.args, nullptr);
    if (c.want_base_url) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_TRUE(p.called);
      EXPECT_EQ(p.base_url, *c.want_base_url);
    } else {
      EXPECT_FALSE(p.called);
      expect_output_error(st, "--base-url is unavailable inside ssh " + gateway(), "invalid_arguments", 2);
    }
  }
}

TEST_F(RunnerTest, WriterFollowsTheJSONFlagAndTheCommandStreams) {
  Probe p;
  Status st = p.execute(env(), {"probe", "--json"}, [](const Context&, const api::Client&, const output::Writer& w) {
    return w.json_value(json::Value::record({{"ok", true}}));
  });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(p.json);
  EXPECT_EQ(p.out.str(), "{\"ok\":true}\n");
}

TEST_F(RunnerTest, ActionErrorsAreNormalised) {
  {
    Probe p;
    Status st = p.execute(env(), {"probe", "--json"}, [](const Context&, const api::Client&, const output::Writer&) {
      return Status(fail(api::make_error(api::Error{.message = "computer is busy",
                                                    .code = "conflict",
                                                    .exit_code = 1,
                                                    .status_code = 409,
                                                    .retry_after = "5"})));
    });
    expect_output_error(st, "computer is busy", "conflict", 1, 409);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().find<api::Error>(), nullptr) << "the api error (and its Retry-After) is not carried on";
    io::StringWriter out, err;
    output::Writer(out, err, true).failure(*st.error().find<output::Error>());
    EXPECT_EQ(err.str(), R"({"success":false,"code":"conflict","error":"computer is busy","status_code":409})"
                         "\n");
  }
  {
    Probe p;
    Status st = p.execute(env(), {"probe"}, [](const Context&, const api::Client&, const output::Writer&) {
      return Status(fail(Error::wrap("waiting for computer", canceled_error())));
    });
    expect_output_error(st, "command interrupted", "interrupted", 130);
  }
}

TEST(CommandError, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    Error in;
    std::string message;
    std::string code;
    int exit_code;
    int status_code;
  } cases[] = {
      {"cancellation", Error::wrap("reading", canceled_error()), "command interrupted", "interrupted", 130, 0},
      {"deadline under an api error",
       Error::with(api::Error{"request failed", "network_error", 1, 0, ""}, "request failed",
                   deadline_exceeded_error()),
       "command interrupted", "interrupted", 130, 0},
      {"wrapped api error keeps its own message",
       Error::wrap("creating computer", api::make_error("quota reached", "quota_exceeded", 1, 402)), "quota reached",
       "quota_exceeded", 1, 402},
      {"wrapped output error", Error::wrap("saving", output::make_error("bad name", "invalid_arguments", 2)),
       "bad name", "invalid_arguments", 2, 0},
      {"anything else", Error::wrap("failed to read config", Error("permission denied")),
       "failed to read config: permission denied", "api_error", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_output_error(fail(command_error(c.in)), c.message, c.code, c.exit_code, c.status_code);
  }

  Error exited = command_error(Error::wrap("remote", output::exit_error(7)));
  ASSERT_NE(exited.find<output::ExitError>(), nullptr);
  EXPECT_EQ(exited.find<output::ExitError>()->status, 7);
  EXPECT_EQ(exited.find<output::Error>(), nullptr);

  EXPECT_TRUE(command_error(ok()).has_value());
}

TEST(WithCleanupFailure, JoinsTheCleanupMessage) {
  const std::string cleanup = "failed to delete temporary computer: network down";
  struct Case {
    const char* name;
    std::optional<Error> first;
    std::string message;
    std::string code;
    int exit_code;
    int status_code;
  } cases[] = {
      {"timeout keeps its code", api::make_error("request timed out", "timeout", 1),
       "request timed out; " + cleanup, "timeout", 1, 0},
      {"exit status kept", output::exit_error(7), "command exited with status 7; " + cleanup, "api_error", 7, 0},
      {"http status kept", api::make_error("gone", "not_found", 1, 404), "gone; " + cleanup, "not_found", 1, 404},
      {"plain error", Error("disk full"), "disk full; " + cleanup, "api_error", 1, 0},
      {"interrupted", Error::wrap("x", canceled_error()), "command interrupted; " + cleanup, "interrupted", 130, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error joined = with_cleanup_failure(c.first, cleanup);
    expect_output_error(fail(joined), c.message, c.code, c.exit_code, c.status_code);
    // What the runner finally prints is the same failure.
    expect_output_error(fail(command_error(joined)), c.message, c.code, c.exit_code, c.status_code);
  }

  Error alone = with_cleanup_failure(ok(), cleanup);
  EXPECT_EQ(alone.text(), cleanup);
  EXPECT_EQ(alone.find<output::Error>(), nullptr);
  expect_output_error(fail(command_error(alone)), cleanup, "api_error", 1);
}

TEST(Validators, Required) {
  struct Case {
    std::vector<std::string> args;
    std::size_t position;
    std::optional<std::string> want;
  } cases[] = {
      {{"  web-1 \t"}, 0, "web-1"},
      {{"a", "b"}, 1, "b"},
      {{}, 0, std::nullopt},
      {{"a"}, 1, std::nullopt},
      {{"   "}, 0, std::nullopt},
      {{""}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = required(c.args, c.position, "computer");
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      expect_output_error(status_of(got), "computer is required", "invalid_arguments", 2);
    }
  }
}

TEST(Validators, PositiveInteger) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1", 1},     {"+4", 4},    {"0042", 42}, {"9223372036854775807", 9223372036854775807},
      {"0", {}},    {"-3", {}},   {"1.5", {}},  {" 2", {}},
      {"2 ", {}},   {"", {}},     {"+", {}},    {"+-4", {}},
      {"0x10", {}}, {"-0", {}},   {"9223372036854775808", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = positive_integer(c.text, "SSH key id");
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      expect_output_error(status_of(got), "SSH key id must be a positive whole number",
                          "invalid_arguments", 2);
    }
  }
}

TEST(Validators, InvalidAndWriterJSON) {
  expect_output_error(fail(invalid("pick one")), "pick one", "invalid_arguments", 2);

  cli::Command bare("bare");
  EXPECT_FALSE(writer_json(bare));
  cli::Command with_flag("with");
  with_flag.flags().add_bool("json", 0, true, "");
  EXPECT_TRUE(writer_json(with_flag));
}

TEST(AccountSSH, SessionDetection) {
  struct Case {
    Env env;
    bool want;
  } cases[] = {
      {{{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_ssh_abc"}}, true},
      {{{"VORN_SSH", "1"}, {"VORN_API_KEY", " \tvorn_ssh_abc\n"}}, true},
      {{{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_live_abc"}}, false},
      {{{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_sshabc"}}, false},
      {{{"VORN_SSH", "true"}, {"VORN_API_KEY", "vorn_ssh_abc"}}, false},
      {{{"VORN_SSH", " 1"}, {"VORN_API_KEY", "vorn_ssh_abc"}}, false},
      {{{"VORN_API_KEY", "vorn_ssh_abc"}}, false},
      {{{"VORN_SSH", "1"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh_account_session(c.env), c.want) << env_get(c.env, "VORN_API_KEY");

  Dependencies inside{.env = {{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_ssh_abc"}}};
  expect_output_error(local_only_in_account_ssh("proxy start", inside),
                      "proxy start is local-only; run it from your local terminal, outside ssh " + gateway(),
                      "invalid_arguments", 2);
  Dependencies outside{.env = {{"VORN_API_KEY", "vorn_ssh_abc"}}};
  EXPECT_TRUE(local_only_in_account_ssh("proxy start", outside).has_value());
}

using CredentialKindTest = ConfigDir;

TEST_F(CredentialKindTest, NamesTheCredentialInUse) {
  Env ssh = env({{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_ssh_abc"}});
  EXPECT_EQ(credential_kind(ssh).value_or("?"), "ssh_session");

  // The environment key wins over a stored login, and a blank one does not count.
  write_config(env(), R"({"api_key":"vorn_live_stored"})");
  EXPECT_EQ(credential_kind(env({{"VORN_API_KEY", "vorn_live_env"}})).value_or("?"), "environment");
  EXPECT_EQ(credential_kind(env({{"VORN_API_KEY", "  "}})).value_or("?"), "api_key");

  write_config(env(), R"({"session":{"access_token":"a","refresh_token":"r","organization_id":"o","session_id":"s"}})");
  EXPECT_EQ(credential_kind(env()).value_or("?"), "session");

  write_config(env(), R"({})");
  auto none = credential_kind(env());
  ASSERT_FALSE(none.has_value());
  const auto* api_err = none.error().find<api::Error>();
  ASSERT_NE(api_err, nullptr);
  EXPECT_EQ(api_err->message, "not logged in");
  EXPECT_EQ(api_err->code, "authentication_required");
  EXPECT_EQ(api_err->exit_code, 1);

  write_config(env(), "{not json");
  auto broken = credential_kind(env());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), config::load(env()).error().text());
}

TEST(Patterns, MatchWhatTheirUsersExpect) {
  const Patterns& p = patterns();
  EXPECT_TRUE(re2::RE2::FullMatch("a-b_c@d%e+f=g:h,i./j", p.shell_word));
  EXPECT_FALSE(re2::RE2::FullMatch("it's", p.shell_word));
  EXPECT_FALSE(re2::RE2::FullMatch("", p.shell_word));

  EXPECT_TRUE(re2::RE2::PartialMatch("token: sk-ant-oat01-" + std::string(20, 'x') + " done", p.claude_setup_token));
  EXPECT_TRUE(re2::RE2::PartialMatch("sk-ant-oat01-Ab_-0123456789abcdefgh", p.claude_setup_token));
  EXPECT_FALSE(re2::RE2::PartialMatch("sk-ant-oat01-" + std::string(19, 'x'), p.claude_setup_token));
  EXPECT_FALSE(re2::RE2::PartialMatch("sk-ant-api03-" + std::string(30, 'x'), p.claude_setup_token));

  std::string screen =
      "a\x1b[31;1mred\x1b[0m"             // control sequences
      "\x1b]0;title\x07"                  // OSC ended by BEL
      "b\x1b]8;;http://x/\x1b\\link"      // OSC ended by ESC backslash
      "\x1bPq#0;2\x1b\\"                  // device-control string
      "c\x1bM\x1b_d\x1b[?25h\x1b[ q"      // two-character escapes, private and intermediate CSI
      "\xff\x1b]2;\xfe\x07" "e";             // bytes that are not UTF-8 around and inside
  re2::RE2::GlobalReplace(&screen, p.terminal_control, "");
  EXPECT_EQ(screen, "aredblinkcd\xff"
                    "e");
  // A device-control string ends on its own line: one left open does not take the next.
  std::string open_dcs = "\x1bPq\nnext line\x1b\\";
  re2::RE2::GlobalReplace(&open_dcs, p.terminal_control, "");
  EXPECT_EQ(open_dcs, "q\nnext line");

  EXPECT_TRUE(re2::RE2::FullMatch("vorn-dev/cli.v2", p.owner_repository));
  EXPECT_FALSE(re2::RE2::FullMatch("a/b/c", p.owner_repository));
  EXPECT_FALSE(re2::RE2::FullMatch("/b", p.owner_repository));

  for (std::string bad : {"a b", "a~b", "a^b", "a:b", "a?b", "a*b", "a[b", "a\\b", "a\x7f", "a\tb"}) {
    EXPECT_TRUE(re2::RE2::PartialMatch(bad, p.branch_forbidden)) << bad;
  }
  EXPECT_TRUE(re2::RE2::PartialMatch(std::string("a\0b", 3), p.branch_forbidden));
  EXPECT_FALSE(re2::RE2::PartialMatch("feature/login-v2", p.branch_forbidden));

  EXPECT_EQ(pi_providers(), (std::set<std::string, std::less<>>{"anthropic", "openai-codex", "github-copilot", "xai",
                                                                "radius"}));
}

}  // namespace
}  // namespace vorn::command
