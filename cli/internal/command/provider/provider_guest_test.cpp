#include "internal/command/provider/provider_guest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/command/account/account_test_fixture.hpp"
#include "internal/command/command.hpp"
#include "internal/output/output.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

using testing::AccountTest;

constexpr std::string_view kGuestPath = "/api/computers/cmp_guest";
constexpr std::string_view kIssuer = "https://issuer.test";
constexpr std::string_view kClientId = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";

std::string guest_record(std::string_view id) {
  return R"({"id":")" + std::string(id) +
         R"(","slug":"provider-login-1","status":"running","created_at":"2025-01-01T00:00:00Z",)"
         R"("visibility":"private","network_policy":{"mode":"open","allowed_hosts":[]}})";
}

const output::Error* detail(const Status& st) { return st ? nullptr : st.error().find<output::Error>(); }

// The login commands on a small root with the two global flags, their session
// replaced by `session`, and a stored login session unless a test stores
// something else.
class ProviderLoginTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    store(config::File{.session = config::Session{access, "rt", "org_1", "sess_1"}});
    reply("GET", "/api/provider-credentials", R"({"provider_credentials":[]})");
    reply("POST", "/api/computers", guest_record("cmp_guest"), 201);
    fake.route("GET", std::string(kGuestPath) + "/files/read", [this](const fake::Request&) {
      fake::Reply r;
      r.headers = {{"Content-Type", "application/octet-stream"}};
      r.body = file;
      return r;
    });
    reply("PUT", "/api/provider-credentials/*", R"({"ok":true})");
    reply("DELETE", std::string(kGuestPath), "{}");
  }

  struct Login {
    Status status;
    std::string out, err;
  };

  Login login(const std::vector<std::string>& args, bool tty = true, const Env& extra = {}) {
    io::StringReader in("");
    io::StringWriter out, err;
    Dependencies deps{&in, &out, &err, tty, tty, tty, env(extra)};
    ProviderLoginSeams seams;
    seams.grok_issuer = std::string(kIssuer);
    seams.grok_client_id = std::string(kClientId);
    seams.session = [this](const Context&, const api::Client&, const Dependencies&,
                           TerminalOptions options) -> Result<int> {
      sessions.push_back(options);
      return session ? session(options) : Result<int>(0);
    };
    cli::Command root("vorn");
    root.set_streams(&in, &out, &err);
    root.persistent_flags().add_bool("json", 0, false, "");
    root.persistent_flags().add_string("base-url", 0, "", "");
    for (auto& cmd : provider_commands(deps, seams)) root.add(std::move(cmd));
    Status status = root.execute(Context::background(), args);
    return {status, out.str(), err.str()};
  }

  std::size_t count(std::string_view method, std::string_view path) const { return fake.count(method, path); }

  const std::string access = testing::fresh_access_token("provider");
  std::string file;
  std::function<Result<int>(const TerminalOptions&)> session;
  std::vector<TerminalOptions> sessions;
};

TEST_F(ProviderLoginTest, RefusalsComeBeforeAnyGuestIsMade) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool tty;
    std::optional<config::File> stored;  // replaces the stored session
    std::string code;
    int exit;
    std::string message;
    std::size_t probes;  // of the stored credentials
  } cases[] = {
      {"--json", {"codex", "login", "--json"}, true, std::nullopt, "interactive_required", 2,
       "codex login requires an interactive terminal; run vorn codex login without --json", 0},
      {"--json for pi", {"pi", "login", "xai", "--json"}, true, std::nullopt, "interactive_required", 2,
       "pi login requires an interactive terminal; run vorn pi login without --json", 0},
      {"no console", {"claude", "login"}, false, std::nullopt, "interactive_required", 2,
       "claude login requires an interactive terminal", 0},
      {"a stored API key only", {"grok", "login"}, true, config::File{.api_key = "vk_stored"},
       "authentication_required", 1, "interactive WorkOS login required; run vorn login", 0},
      {"nothing stored", {"grok", "login"}, true, config::File{}, "authentication_required", 1,
       "interactive WorkOS login required; run vorn login", 0},
      {"a Pi provider in other case", {"pi", "login", "XAI"}, true, std::nullopt, "invalid_arguments", 2,
       "unsupported Pi provider: XAI", 1},
      {"an unknown Pi provider, trimmed", {"pi", "login", " gemini "}, true, std::nullopt, "invalid_arguments", 2,
       "unsupported Pi provider: gemini", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) store(*c.stored);
    const std::size_t probes = count("GET", "/api/provider-credentials");
    auto got = login(c.args, c.tty);
    const auto* e = detail(got.status);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->exit_code, c.exit);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(count("GET", "/api/provider-credentials") - probes, c.probes);
    EXPECT_EQ(got.out, "");
    if (c.stored) store(config::File{.session = config::Session{access, "rt", "org_1", "sess_1"}});
  }
  EXPECT_EQ(count("POST", "/api/computers"), 0u);
  EXPECT_TRUE(sessions.empty());
}

TEST_F(ProviderLoginTest, ARefusedCredentialFailsTheProbeBeforeAGuest) {
  reply("GET", "/api/provider-credentials", R"({"detail":"session revoked"})", 401);
  auto got = login({"codex", "login"});
  ASSERT_NE(detail(got.status), nullptr);
  EXPECT_EQ(detail(got.status)->exit_code, 1);
  EXPECT_EQ(count("POST", "/api/computers"), 0u);
}

TEST_F(ProviderLoginTest, TheStoredSessionIsUsedNotTheEnvironmentKey) {
  file = "{}";
  auto got = login({"codex", "login"});
  ASSERT_TRUE(got.status.has_value()) << got.status.error().text();
  auto sent = fake.requests();
  ASSERT_FALSE(sent.empty());
  for (const auto& r : sent) EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer " + access) << r.target;

  // Behind the SSH gateway the account-SSH key is the credential, stored or not.
  store(config::File{});
  got = login({"codex", "login"}, true, {{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_ssh_key"}});
  ASSERT_TRUE(got.status.has_value()) << got.status.error().text();
  EXPECT_EQ(last_authorization(), "Bearer vorn_ssh_key");
}

TEST_F(ProviderLoginTest, TheScriptsRunInTheGuestByteForByte) {
  const std::string d = "'/home/velkin/.velkin/provider-login'";
  const std::string start = "install -d -m 0700 " + d + " && cd " + d + " && exec ";
  struct Case {
    std::string provider, pi, script;
  } cases[] = {
      {"codex", "",
       start + "env CODEX_HOME=" + d + " codex login -c 'cli_auth_credentials_store=\"file\"' --device-auth"},
      {"claude", "",
       start + "env -u ANTHROPIC_API_KEY -u ANTHROPIC_AUTH_TOKEN -u CLAUDE_CODE_OAUTH_TOKEN HOME=" + d +
           " USERPROFILE=" + d + " XDG_CONFIG_HOME='/home/velkin/.velkin/provider-login/.config' claude setup-token"},
      {"grok", "", start + "env -u XAI_API_KEY GROK_HOME=" + d + " grok login --oauth --device-auth"},
      {"pi", "", start + "pi-ai login"},
      {"pi", "github-copilot", start + "pi-ai login github-copilot"},
  };
  for (const auto& c : cases) {
    auto script = provider_login_script(c.provider, c.pi);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(*script, c.script) << c.provider << " " << c.pi;
  }
  auto unknown = provider_login_script("gemini", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "unsupported provider: gemini");

  // The terminal gets the script single-quoted once more, each inner quote as '\''.
  file = "{}";
  ASSERT_TRUE(login({"codex", "login"}).status.has_value());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].command,
            "/bin/bash -lc 'install -d -m 0700 '\\''/home/velkin/.velkin/provider-login'\\'' && cd "
            "'\\''/home/velkin/.velkin/provider-login'\\'' && exec env "
            "CODEX_HOME='\\''/home/velkin/.velkin/provider-login'\\'' codex login -c "
            "'\\''cli_auth_credentials_store=\"file\"'\\'' --device-auth'");
  EXPECT_EQ(sessions[0].computer, "cmp_guest");
  EXPECT_EQ(sessions[0].session_id, "");
  EXPECT_EQ(sessions[0].progress, "Opening codex login");
  EXPECT_EQ(sessions[0].remote_output, nullptr);
}

TEST_F(ProviderLoginTest, EachProviderStoresWhatItsToolLeftAndTheGuestGoes) {
  const std::string token = "sk-ant-oat01-" + std::string(32, 'T');
  const std::string grok_file =
      R"({"acct":{"key":"xai-key","refresh_token":"xai-refresh","expires_at":"2026-06-01T00:00:00Z",)"
      R"("oidc_issuer":"https://issuer.test/","oidc_client_id":")" +
      std::string(kClientId) + R"("}})";
  struct Case {
    std::vector<std::string> args;
    std::string file;        // what the tool left, for the file readers
    std::string transcript;  // what claude showed
    std::string stored;      // auth_json
  } cases[] = {
      {{"codex", "login"}, R"({"tokens":{"access_token":"a"}})", "", R"({"tokens":{"access_token":"a"}})"},
      {{"pi", "login", "xai"}, " {\"xai\":{\"type\":\"oauth\"}}\n", "", " {\"xai\":{\"type\":\"oauth\"}}\n"},
      {{"grok", "login"}, grok_file, "",
       R"({"type":"grok-oauth-token","token":"xai-key","refresh_token":"xai-refresh",)"
       R"("expires_at":"2026-06-01T00:00:00Z","issuer":"https://issuer.test","client_id":")" +
           std::string(kClientId) + R"("})"},
      {{"claude", "login"}, "", "Visit the link.\r\nYour OAuth token:\r\n\x1b[1m" + token + "\x1b[0m\r\n",
       R"({"token":")" + token + R"(","type":"claude-code-oauth-token"})"},
  };
  for (const auto& c : cases) {
    const std::string& provider = c.args[0];
    SCOPED_TRACE(provider);
    file = c.file;
    session = [&](const TerminalOptions& options) -> Result<int> {
      if (options.remote_output != nullptr) (void)options.remote_output->write(c.transcript);
      return 0;
    };
    const std::size_t reads = count("GET", std::string(kGuestPath) + "/files/read");
    const std::size_t deletes = count("DELETE", kGuestPath);
    auto got = login(c.args);
    ASSERT_TRUE(got.status.has_value()) << got.status.error().text();
    EXPECT_EQ(got.out, "\u2713 Connected " + provider + "\n");

    auto sent = fake.requests();
    const auto put = std::find_if(sent.rbegin(), sent.rend(), [](const auto& r) { return r.method == "PUT"; });
    ASSERT_NE(put, sent.rend());
    EXPECT_EQ(put->target, "/api/provider-credentials/" + provider);
    EXPECT_EQ(put->body, json::write(json::Value::record({{"auth_json", c.stored}})));
    EXPECT_EQ(count("DELETE", kGuestPath) - deletes, 1u);
    const auto create = std::find_if(sent.rbegin(), sent.rend(), [](const auto& r) { return r.method == "POST"; });
    ASSERT_NE(create, sent.rend());
    EXPECT_EQ(create->body, R"({"blank":true,"visibility":"private","auto_delete_after":"30m",)"
                            R"("network_policy":{"mode":"open","allowed_hosts":[]}})");

    if (provider == "claude") {
      EXPECT_EQ(count("GET", std::string(kGuestPath) + "/files/read"), reads);
      EXPECT_EQ(got.err, "Visit the link.\r\n");
    } else {
      EXPECT_EQ(count("GET", std::string(kGuestPath) + "/files/read") - reads, 1u);
      const auto read = std::find_if(sent.rbegin(), sent.rend(), [](const auto& r) { return r.method == "GET"; });
      EXPECT_EQ(read->target,
                std::string(kGuestPath) + "/files/read?path=%2Fhome%2Fvelkin%2F.velkin%2Fprovider-login%2Fauth.json");
    }
  }
}

TEST_F(ProviderLoginTest, AGuestIdThatCannotBeAddressedIsNeverDeleted) {
  struct Case {
    std::string reply, message;
  } cases[] = {
      {guest_record("."), "server returned invalid response: response.computer.id"},
      {guest_record(".."), "server returned invalid response: response.computer.id"},
      {R"({"slug":"x"})", "server returned invalid response: response.computer.id: expected non-empty string"},
      {R"({"id":" "})", "server returned invalid response: response.computer.id: expected non-empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    reply("POST", "/api/computers", c.reply, 201);
    auto got = login({"codex", "login"});
    ASSERT_NE(detail(got.status), nullptr);
    EXPECT_EQ(detail(got.status)->message, c.message);
    EXPECT_EQ(detail(got.status)->code, "invalid_response");
  }
  reply("POST", "/api/computers", R"({"detail":"quota exceeded"})", 402);
  auto refused = login({"codex", "login"});
  ASSERT_NE(detail(refused.status), nullptr);
  EXPECT_EQ(detail(refused.status)->message, "quota exceeded");

  for (const auto& r : fake.requests()) EXPECT_NE(r.method, "DELETE") << r.target;
  EXPECT_TRUE(sessions.empty());
}

TEST_F(ProviderLoginTest, TheGuestIsDeletedWhenTheSessionThrows) {
  session = [](const TerminalOptions&) -> Result<int> { throw std::runtime_error("unexpected"); };
  EXPECT_THROW(login({"grok", "login"}), std::runtime_error);
  EXPECT_EQ(count("DELETE", kGuestPath), 1u);
}

// A service that echoes the stored body in its refusal must not make the
// command print the credential.
TEST_F(ProviderLoginTest, AnEchoedCredentialIsRedactedInTheError) {
  const std::string token = "sk-ant-oat01-" + std::string(32, 'S');
  session = [&](const TerminalOptions& options) -> Result<int> {
    (void)options.remote_output->write("Your OAuth token: " + token + "\r\n");
    return 0;
  };
  reply("PUT", "/api/provider-credentials/claude",
        R"({"detail":"rejected auth_json {\"token\":\")" + token + R"(\"}"})", 422);
  auto got = login({"claude", "login"});
  ASSERT_NE(detail(got.status), nullptr);
  EXPECT_EQ(detail(got.status)->message, R"(rejected auth_json {"token":"[redacted]"})");
  EXPECT_EQ(detail(got.status)->status_code, 422);
  EXPECT_EQ(got.err.find("sk-ant-"), std::string::npos) << got.err;
  EXPECT_EQ(count("DELETE", kGuestPath), 1u);
}

}  // namespace
}  // namespace vorn::command
