/*
 * Tests the logout command end to end: each test runs the CLI in process against a fake HTTP
 * service with a private configuration home. It then checks the exit status, the captured output,
 * the requests the fake recorded and what the saved configuration still holds. The cases cover a
 * stored session (fresh, or expired and renewed), a stored API key, a key from VORN_API_KEY and
 * the SSH session marker. The fixture's SetUp must run before store, stored or vorn, because they
 * all read env_, and TearDown puts back the shortened lock timings. Two plain tests call
 * logout_completion_error and write_logout_success directly.
 */
#include "internal/command/account/logout.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "internal/api/api_test_fixture.hpp"
#include "internal/app/app.hpp"
#include "internal/command/command.hpp"
#include "internal/config/config.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

using namespace std::chrono_literals;
using api::testfix::token_expiring_in;
namespace fs = std::filesystem;

// Every check on recorded requests compares against these two paths, so a change here must match
// the routes the command calls.
constexpr const char* kLogout = "/api/auth/logout";
constexpr const char* kRefresh = "/api/auth/refresh";

// The success records as the JSON writer prints them: keys sorted.
constexpr const char* kSessionRecord =
    R"({"connection_closing":false,"credential_kind":"session","local_removed":true,"logged_out":true,)"
    R"("next_command":null,"remote_revoked":true,"success":true})"
    "\n";
constexpr const char* kAPIKeyRecord =
    R"({"connection_closing":false,"credential_kind":"api_key","local_removed":true,"logged_out":true,)"
    R"("next_command":null,"remote_revoked":true,"success":true})"
    "\n";
// An environment key leaves the stored file alone, so local_removed is false, and next_command
// tells the user how to drop the variable.
constexpr const char* kEnvironmentRecord =
    R"({"connection_closing":false,"credential_kind":"environment","local_removed":false,"logged_out":true,)"
    R"("next_command":"unset VORN_API_KEY","remote_revoked":true,"success":true})"
    "\n";
// Only the SSH kind reports connection_closing as true.
constexpr const char* kSSHRecord =
    R"({"connection_closing":true,"credential_kind":"ssh_session","local_removed":true,"logged_out":true,)"
    R"("next_command":null,"remote_revoked":true,"success":true})"
    "\n";

// One in-process run: its exit status and what it wrote to standard output and standard error.
struct Outcome {
  int status = 0;
  std::string out, err;
};

// The refresh token and ids are fixed. org_1 matches what serve_refresh answers; ARefusedRefresh
// relies on org_2 being different.
config::Session session_with(std::string access) {
  return config::Session{std::move(access), "rt_secret_old", "org_1", "s_1"};
}

// A base URL where nothing listens any more.
std::string dead_base_url() {
  // The fake is destroyed on return, so nothing answers at this URL and requests there fail in the
  // transport, not with an HTTP status.
  fake::FakeService gone;
  return gone.base_url();
}

// Logout runs in process through the dispatch against the fake service, with a
// private configuration home. The lock wait is cut to a fraction of a second,
// so a logout that took the lock a second time would fail at once with the
// time-out instead of hanging for half a minute.
class LogoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty VORN_TEST_TMP picks the parent directory of the temporary home; otherwise /tmp
    // is used.
    const char* base = std::getenv("VORN_TEST_TMP");
    std::string pattern =
        (base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp")) + "/vorn-logout-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern holds the created directory's name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    // Base environment for every run: configuration under home_/config, and requests go to this
    // test's fake.
    env_ = {{"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/config"}, {"VORN_BASE_URL", fake.base_url()}};
    // The lock timings are process-wide, so they are saved here and restored in TearDown for the
    // tests that follow.
    saved_timings_ = config::lock_timings();
    config::set_lock_timings_for_testing({.stale_age = 30s, .wait_limit = 200ms, .poll = 5ms});
    // Default revocation answer, 204 with an empty body; tests that need another answer route the
    // path again.
    fake.route("POST", kLogout, fake::Reply::json(204, ""));
  }

  void TearDown() override {
    config::set_lock_timings_for_testing(saved_timings_);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(home_, ec);
  }

  // Stdin is empty. Entries in extra override env_ for this run only; for example, ANetworkFailure
  // swaps VORN_BASE_URL for a dead address.
  Outcome vorn(const std::vector<std::string>& args, const Env& extra = {}) {
    io::StringReader in("");
    io::StringWriter out, err;
    Env env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    app::SystemIO sys{&in, &out, &err, false, false, false, env};
    int status = app::run(Context::background(), args, sys);
    return {status, out.str(), err.str()};
  }

  void store(const config::File& file) {
    // The lambda ignores the current content and returns file, so the whole file is replaced
    // through the same update path the command uses.
    auto st = config::update(env_, [&](config::File) -> Result<config::File> { return file; });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  // A failed load records a non-fatal failure and yields a default File, so the caller's
  // comparisons still run and report.
  config::File stored() const {
    auto f = config::load(env_);
    EXPECT_TRUE(f.has_value()) << f.error().text();
    return f.value_or(config::File{});
  }

  // AFailedSaveAfterTheRevocation moves and replaces this exact directory, so its name must match
  // where config::load looks.
  std::string config_dir() const { return home_ + "/config/velkin"; }
  std::string config_path() const { return config_dir() + "/config.json"; }

  // The refresh endpoint answers with a fresh session in the same organization;
  // returns where the new access token will be found.
  std::shared_ptr<std::string> serve_refresh() {
    // The new access token expires in an hour; the caller compares it with the Authorization
    // header of the revocation request.
    auto issued = std::make_shared<std::string>(token_expiring_in(3600, "renewed"));
    auto body = json::Value::record({{"access_token", *issued},
                                     {"refresh_token", "rt_secret_new"},
                                     {"organization_id", "org_1"},
                                     {"session_id", "s_2"}});
    fake.route("POST", kRefresh, fake::Reply::json(200, json::write(body)));
    return issued;
  }

  // Every path the fake saw, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> seen;
    // Requests are kept in the order received, each as method and path, e.g. "POST
    // /api/auth/logout".
    for (const auto& r : fake.requests()) seen.push_back(r.method + " " + r.path);
    return seen;
  }

  fake::FakeService fake;
  Env env_;
  std::string home_;
  config::LockTimings saved_timings_;
};

// Each secret is searched as a substring of both streams, so a partly printed token line still
// counts.
void expect_no_secret(const Outcome& r, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << "standard output shows a secret";
    EXPECT_EQ(r.err.find(secret), std::string::npos) << "standard error shows a secret";
  }
}

// The failure envelope of a --json run, parsed.
json::Value failure(const Outcome& r) { return json::parse(r.err).value_or(json::Value()); }

// A fresh session needs no refresh: one revocation request, carrying the stored access token as
// the bearer and an empty body. The session is then dropped, while the file's own base URL stays.
TEST_F(LogoutTest, AFreshSessionIsRevokedWithOneRequestAndOnlyTheBaseURLStays) {
  const config::Session session = session_with(token_expiring_in(3600));
  store(config::File{.base_url = "https://elsewhere.example", .session = session});

  auto r = vorn({"logout", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSessionRecord);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(paths(), std::vector<std::string>{"POST /api/auth/logout"});
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer " + session.access_token);
  EXPECT_EQ(fake.requests()[0].body, "");
  EXPECT_EQ(stored(), config::File{.base_url = "https://elsewhere.example"});
  expect_no_secret(r, {session.access_token, session.refresh_token});
}

// The access token expired 60 seconds ago, so the command refreshes first. The refresh request
// carries no Authorization, and the renewed token is the one revoked. The renewed session is never
// saved, and the lock directory is gone afterwards.
TEST_F(LogoutTest, AStaleSessionIsRenewedOnlyToRevokeTheNewToken) {
  const auto issued = serve_refresh();
  const config::Session session = session_with(token_expiring_in(-60));
  store(config::File{.session = session});

  auto r = vorn({"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Logged out\n  Session revoked\n  Local credential removed\n");
  ASSERT_EQ(paths(), (std::vector<std::string>{"POST /api/auth/refresh", "POST /api/auth/logout"}));
  EXPECT_EQ(fake.requests()[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(fake.requests()[1].header("Authorization"), "Bearer " + *issued);
  EXPECT_FALSE(stored().session) << "the renewed session must not be saved";
  // The lock is a directory beside the config file, named config.json.lock; ALockHeldByAnotherRun
  // creates the same path.
  EXPECT_FALSE(fs::exists(config_path() + ".lock"));
  expect_no_secret(r, {session.access_token, session.refresh_token, *issued, "rt_secret_new"});
}

// A 401 from refresh and a 200 naming org_2 (the stored session is org_1) are both taken as a
// session that is already gone. The command reports success and sends no revocation.
TEST_F(LogoutTest, ARefusedRefreshMeansTheSessionIsAlreadyDead) {
  const std::string other_org =
      json::write(json::Value::record({{"access_token", token_expiring_in(3600)},
                                       {"refresh_token", "rt_secret_new"},
                                       {"organization_id", "org_2"},
                                       {"session_id", "s_2"}}));
  struct Case {
    const char* name;
    fake::Reply reply;
  } cases[] = {
      {"refresh token revoked", fake::Reply::json(401, R"({"detail":"refresh token revoked"})")},
      {"organization changed", fake::Reply::json(200, other_org)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("POST", kRefresh, c.reply);
    // The fake keeps requests across loop iterations, so the count is taken per case and compared
    // after the run.
    const auto revocations = fake.count("POST", kLogout);
    // Stored again on each iteration because the previous run cleared the session.
    store(config::File{.session = session_with(token_expiring_in(-60))});

    auto r = vorn({"logout", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSessionRecord);
    EXPECT_EQ(fake.count("POST", kLogout), revocations) << "nothing is left to revoke";
    EXPECT_FALSE(stored().session);
  }
}

// A 503 from refresh is a real failure. The exit status is 1, and the envelope takes the code and
// status from the reply. The message gains the local-removed note. No revocation is sent, and the
// session is still cleared.
TEST_F(LogoutTest, AFailedRefreshRevokesNothingButStillClearsTheSession) {
  fake.route("POST", kRefresh, fake::Reply::json(503, R"({"detail":"auth is down","code":"unavailable"})"));
  store(config::File{.session = session_with(token_expiring_in(-60))});

  auto r = vorn({"logout", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(failure(r), json::Value::map({{"success", false},
                                          {"code", "unavailable"},
                                          {"error",
                                           "auth is down; local credential removed, but remote revocation could not "
                                           "be confirmed"},
                                          {"status_code", 503}}));
  EXPECT_EQ(fake.count("POST", kLogout), 0u);
  EXPECT_FALSE(stored().session);
}

// A 401 from the logout endpoint counts as already revoked for all three kinds. Each case sends
// exactly one request and succeeds with its own record.
TEST_F(LogoutTest, ARevocationRefusedWith401IsSuccessForEveryKind) {
  fake.route("POST", kLogout, fake::Reply::json(401, R"({"detail":"invalid credential"})"));
  struct Case {
    const char* name;
    config::File file;
    Env extra;
    const char* record;
  } cases[] = {
      {"stored key", config::File{.api_key = "vk_secret_stored"}, {}, kAPIKeyRecord},
      {"stored session", config::File{.session = session_with(token_expiring_in(3600))}, {}, kSessionRecord},
      {"environment key", config::File{}, {{"VORN_API_KEY", "vk_secret_env"}}, kEnvironmentRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.file);
    const auto revocations = fake.count("POST", kLogout);
    auto r = vorn({"logout", "--json"}, c.extra);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.record);
    EXPECT_EQ(fake.count("POST", kLogout), revocations + 1);
    // In the environment case the stored file was empty to begin with, so these two checks hold
    // trivially there.
    EXPECT_EQ(stored().api_key, "");
    EXPECT_FALSE(stored().session);
  }
}

// The dead address is first probed with a client to learn the exact transport message. The
// command's error must then be that message plus the stored-key suffix, with code network_error
// and no status_code member.
TEST_F(LogoutTest, ANetworkFailureStillRemovesTheStoredKey) {
  const std::string dead = dead_base_url();
  store(config::File{.api_key = "vk_secret_stored"});

  // What the transport says about the dead address, as any request there hears it.
  Env probe_env = env_;
  probe_env["VORN_API_KEY"] = "vk_probe";
  // Only the probe's error text is used; the probe's key is separate from the stored one checked
  // below.
  auto probe = api::Client::make(probe_env, dead);
  ASSERT_TRUE(probe.has_value());
  auto refused = probe->json(Context::background(), "POST", kLogout);
  ASSERT_FALSE(refused.has_value());
  const std::string network_message = refused.error().text();

  auto r = vorn({"logout", "--json"}, {{"VORN_BASE_URL", dead}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(failure(r), json::Value::map({{"success", false},
                                          {"code", "network_error"},
                                          {"error", network_message +
                                                        "; local credential removed, but remote revocation could not "
                                                        "be confirmed; sign in again and run vorn api-keys list"}}));
  EXPECT_EQ(stored().api_key, "");
  expect_no_secret(r, {"vk_secret_stored"});
}

// An environment key takes over from the stored session. The value is trimmed (" vk_secret_env "
// goes out as "Bearer vk_secret_env") and the stored file is never touched. The test then checks
// human output, and finally a 500 giving exit 1 with the "still set" note.
TEST_F(LogoutTest, AnEnvironmentKeyIsRevokedAndTheStoredSessionKept) {
  store(config::File{.session = session_with(token_expiring_in(3600))});
  const config::File file = stored();

  auto r = vorn({"logout", "--json"}, {{"VORN_API_KEY", " vk_secret_env "}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kEnvironmentRecord);
  ASSERT_EQ(paths(), std::vector<std::string>{"POST /api/auth/logout"});
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer vk_secret_env");
  EXPECT_EQ(stored(), file);

  r = vorn({"logout"}, {{"VORN_API_KEY", "vk_secret_env"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ API key revoked\n  Next  unset VORN_API_KEY\n");

  fake.route("POST", kLogout, fake::Reply::json(500, R"({"detail":"boom"})"));
  r = vorn({"logout"}, {{"VORN_API_KEY", "vk_secret_env"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: boom; remote revocation could not be confirmed; VORN_API_KEY is still set\n");
  EXPECT_EQ(stored(), file);
  expect_no_secret(r, {"vk_secret_env", file.session->access_token});
}

// With VORN_SSH=1, logout sends no request at all, even with a dead base URL. Both output modes
// succeed, and the stored file stays as it was.
TEST_F(LogoutTest, InsideTheAccountSSHSessionNothingIsSentEvenWithTheNetworkDown) {
  store(config::File{.api_key = "vk_secret_stored"});
  const config::File file = stored();
  const Env ssh = {{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_ssh_secret"}, {"VORN_BASE_URL", dead_base_url()}};

  auto r = vorn({"logout", "--json"}, ssh);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSSHRecord);
  r = vorn({"logout"}, ssh);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Logged out\n  SSH session closed\n  Temporary credential revoked\n");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(stored(), file);
}

// With no credential the command fails with authentication_required and does not create a config
// file. A file holding only a base URL is then left byte for byte as it was.
TEST_F(LogoutTest, WithoutAStoredCredentialNothingIsSentOrWritten) {
  auto r = vorn({"logout", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(failure(r), json::Value::map({{"success", false},
                                          {"code", "authentication_required"},
                                          {"error", "not logged in"}}));
  EXPECT_FALSE(fs::exists(config_path()));

  // A file with only a base URL is no credential either, and stays as it was.
  store(config::File{.base_url = "https://elsewhere.example"});
  // The raw bytes are compared instead of stored(), so any rewrite shows up, even one with equal
  // content.
  std::ifstream before_in(config_path());
  std::stringstream before;
  before << before_in.rdbuf();
  r = vorn({"logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: not logged in\n");
  std::ifstream after_in(config_path());
  std::stringstream after;
  after << after_in.rdbuf();
  EXPECT_EQ(after.str(), before.str());
  EXPECT_TRUE(fake.requests().empty());
}

// The lock is pre-created to stand for another run. After the 200 ms wait limit from SetUp, the
// command fails with api_error before any request, and the key stays stored.
TEST_F(LogoutTest, ALockHeldByAnotherRunIsWaitedForAndNothingIsRevoked) {
  store(config::File{.api_key = "vk_secret_stored"});
  // A directory at this path is a held lock; it is far younger than the 30 s stale_age, so it is
  // waited on, not broken.
  fs::create_directory(config_path() + ".lock");

  auto r = vorn({"logout", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(failure(r), json::Value::map({{"success", false},
                                          {"code", "api_error"},
                                          {"error", "timed out waiting for the config lock"}}));
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(stored().api_key, "vk_secret_stored");
}

// A failure to save after the revocation went through: the config directory is
// replaced by a plain file while the request is in flight, so the lock is held
// (its directory moves away with the old one) but the new file has nowhere to go.
TEST_F(LogoutTest, AFailedSaveAfterTheRevocationNamesTheRevocationAsDone) {
  store(config::File{.api_key = "vk_secret_stored"});
  const std::string dir = config_dir();
  const std::string moved = home_ + "/moved";
  // The handler runs while the revocation is in flight, after the lock was taken. It moves the
  // config directory aside and writes a plain file at its path, so the later save fails to create
  // the directory.
  fake.route("POST", kLogout, [dir, moved](const fake::Request&) {
    std::error_code ec;
    fs::rename(dir, moved, ec);
    std::ofstream(dir) << "not a directory";
    return fake::Reply::json(204, "");
  });

  auto r = vorn({"logout", "--json"});
  EXPECT_EQ(r.status, 1);
  json::Value got = failure(r);
  ASSERT_TRUE(got.is_object()) << r.err;
  EXPECT_EQ(got.find("code")->as_string(), "api_error");
  EXPECT_TRUE(got.find("error")->as_string().starts_with(
      "remote credential revoked, but local credential could not be removed: failed to create config directory: "))
      << r.err;
  // The revocation went through exactly once, which is why the message leads with "remote
  // credential revoked".
  EXPECT_EQ(fake.count("POST", kLogout), 1u);
  Env moved_env = env_;
  // XDG_CONFIG_HOME points at home_, and the moved directory is renamed to velkin there, so load
  // reads the original file the failed save never replaced.
  moved_env["XDG_CONFIG_HOME"] = home_;
  fs::rename(moved, home_ + "/velkin");
  EXPECT_EQ(config::load(moved_env).value_or(config::File{}).api_key, "vk_secret_stored")
      << "only a failed save leaves the credential in place";
  expect_no_secret(r, {"vk_secret_stored"});
}

// A remote failure supplies the code, exit code and status; a local failure alone gives api_error,
// exit 1, status 0. Cancellation gives interrupted with exit 130. The suffix added to the message
// depends on the credential kind.
TEST(LogoutCompletionError, RemoteAndLocalFailuresCombine) {
  const vorn::Error remote = api::make_error("auth is down", "unavailable", 1, 503);
  const vorn::Error local("failed to save config: rename: no space left on device");
  struct Case {
    const char* name;
    std::string kind;
    std::optional<vorn::Error> remote, local;
    output::Error want;
  } cases[] = {
      {"both failed",
       "session",
       remote,
       local,
       {"auth is down; remote revocation could not be confirmed; local credential removal also failed: failed to "
        "save config: rename: no space left on device",
        "unavailable", 1, 503}},
      {"environment key not revoked",
       "environment",
       remote,
       std::nullopt,
       {"auth is down; remote revocation could not be confirmed; VORN_API_KEY is still set", "unavailable", 1, 503}},
      {"stored key not revoked",
       "api_key",
       remote,
       std::nullopt,
       {"auth is down; local credential removed, but remote revocation could not be confirmed; sign in again and run "
        "vorn api-keys list",
        "unavailable", 1, 503}},
      {"session not revoked",
       "session",
       remote,
       std::nullopt,
       {"auth is down; local credential removed, but remote revocation could not be confirmed", "unavailable", 1,
        503}},
      {"interrupted revocation",
       "session",
       canceled_error(),
       std::nullopt,
       {"command interrupted; local credential removed, but remote revocation could not be confirmed", "interrupted",
        130, 0}},
      {"only the save failed",
       "api_key",
       std::nullopt,
       local,
       {"remote credential revoked, but local credential could not be removed: failed to save config: rename: no "
        "space left on device",
        "api_error", 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = logout_completion_error(c.kind, c.remote, c.local);
    ASSERT_TRUE(err.has_value());
    // The printed form carries an output::Error whose four fields are compared with the case.
    const vorn::Error printed = command_error(*err);
    const auto* got = printed.find<output::Error>();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->message, c.want.message);
    EXPECT_EQ(got->code, c.want.code);
    EXPECT_EQ(got->exit_code, c.want.exit_code);
    EXPECT_EQ(got->status_code, c.want.status_code);
  }
  // The save failure stays the cause, so whoever looks further still finds it.
  auto saved = logout_completion_error("session", std::nullopt, local);
  // Alongside the combined message, the local failure stays reachable as the cause.
  ASSERT_TRUE(saved && saved->cause());
  EXPECT_EQ(saved->cause()->text(), local.text());

  // With neither failure, no error is produced for any kind.
  for (const char* kind : {"environment", "api_key", "session"}) {
    EXPECT_FALSE(logout_completion_error(kind, std::nullopt, std::nullopt)) << kind;
  }
}

// Each kind and system is rendered in human and JSON modes. Only environment on windows differs by
// system: two shell-specific next commands, and next_command becomes null.
TEST(WriteLogoutSuccess, EachKindAndSystem) {
  struct Case {
    std::string kind, os;
    std::string human, json;
  } cases[] = {
      {"api_key", "linux", "✓ Logged out\n  Current API key revoked\n  Local credential removed\n", kAPIKeyRecord},
      {"session", "windows", "✓ Logged out\n  Session revoked\n  Local credential removed\n", kSessionRecord},
      {"ssh_session", "linux", "✓ Logged out\n  SSH session closed\n  Temporary credential revoked\n", kSSHRecord},
      {"environment", "linux", "✓ API key revoked\n  Next  unset VORN_API_KEY\n", kEnvironmentRecord},
      {"environment", "windows",
       "✓ API key revoked\n"
       "  Next (PowerShell)  Remove-Item Env:VORN_API_KEY\n"
       "  Next (cmd.exe)     set VORN_API_KEY=\n",
       R"({"connection_closing":false,"credential_kind":"environment","local_removed":false,"logged_out":true,)"
       R"("next_command":null,"next_commands":{"cmd":"set VORN_API_KEY=","powershell":"Remove-Item Env:VORN_API_KEY"},)"
       R"("remote_revoked":true,"success":true})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " on " + c.os);
    // The same writer is built first with JSON off, then on; standard error must stay empty in
    // both.
    for (bool json : {false, true}) {
      io::StringWriter out, err;
      ASSERT_TRUE(write_logout_success(output::Writer(out, err, json), c.kind, c.os).has_value());
      EXPECT_EQ(out.str(), json ? c.json : c.human);
      EXPECT_EQ(err.str(), "");
    }
  }
}

}  // namespace
}  // namespace vorn::command
