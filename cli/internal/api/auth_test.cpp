/*
 * Tests how Client::token chooses and renews a credential against the fake service, each test
 * under its own temporary configuration home. AuthTest serves GET /api/me, whose Authorization
 * header whoami reads back, and a refresh route that records the access token it hands out. The
 * cases store a configuration file, make a client and compare the header or the error. Further
 * tests check the exact refresh request, failures that must leave the stored session untouched, a
 * single refresh for concurrent callers, waiting on another run's configuration lock, and
 * session_fresh's parsing of the expiry claim.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api_test_fixture.hpp"

namespace vorn::api {
namespace {

using namespace std::chrono_literals;
using testfix::expect_api_error;
using testfix::token_expiring_in;
using testfix::token_with_claims;

// The exact text token() fails with when neither a key nor a session is stored.
constexpr const char* kNotLoggedIn = "not logged in; run vorn signup to create an account or vorn login to sign in";

// Only the access token varies. The organization org_1 is the one serve_refresh answers with by
// default, so refreshing this session keeps its organization.
config::Session session_with(std::string access) { return config::Session{std::move(access), "rt_old", "org_1", "s_1"}; }

class AuthTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    fake_.route("GET", "/api/me", fake::Reply::json(200, R"({"id":"u_1"})"));
    serve_refresh("org_1");
  }

  // The refresh endpoint answers with a brand-new, fresh session in `org`.
  void serve_refresh(std::string org, std::chrono::milliseconds delay = 0ms) {
    // The handler records the token it hands out under mu_, and new_token reads it under the same
    // mutex.
    fake_.route("POST", "/api/auth/refresh", [this, org, delay](const fake::Request&) {
      // An hour of life, far past the 30-second margin, so the renewed session passes
      // refresh_session's own freshness check.
      std::string token = token_expiring_in(3600, "renewed");
      {
        std::lock_guard lock(mu_);
        new_token_ = token;
      }
      auto body = json::Value::record({{"access_token", token},
                                       {"refresh_token", "rt_new"},
                                       {"organization_id", org},
                                       {"session_id", "s_2"}});
      fake::Reply r = fake::Reply::json(200, json::write(body));
      // The delay holds back the reply's headers, keeping a refresh in flight;
      // ConcurrentRequestsRefreshOnce relies on this.
      r.header_delay = delay;
      return r;
    });
  }

  // The Authorization header of the last GET /api/me, or the failure of the call.
  Result<std::optional<std::string>> whoami(const Client& c, const Context& ctx = Context::background()) {
    auto r = c.json(ctx, "GET", "/api/me");
    if (!r) return fail(r.error());
    auto reqs = fake_.requests();
    // The fake keeps requests from earlier rows of the same test, so the newest /api/me is the one
    // this call sent.
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
      if (it->path == "/api/me") return it->header("Authorization");
    }
    return std::optional<std::string>();
  }

  std::size_t refreshes() const { return fake_.count("POST", "/api/auth/refresh"); }

  // The access token of the last refresh reply.
  std::string new_token() const {
    std::lock_guard lock(mu_);
    return new_token_;
  }

 private:
  mutable std::mutex mu_;
  std::string new_token_;
};

// One row of CredentialPrecedence. env_key is VORN_API_KEY exactly as set, untrimmed. stored_key
// and the session go into the configuration file. want_refreshes is how many refresh requests the
// lookup must send.
struct CredentialCase {
  const char* name;
  std::optional<std::string> env_key;
  std::string stored_key;
  // A stored session whose access token is this one, or one expiring this many seconds from now.
  std::optional<std::string> stored_access;
  // When set, it replaces any stored_access session, because it is applied after it.
  std::optional<std::int64_t> expires_in;
  bool stored_only;
  // "stored": the stored access token; "renewed": the refreshed one; none: not logged in.
  std::optional<std::string> want;
  std::size_t want_refreshes;
};

TEST_F(AuthTest, CredentialPrecedence) {
  const std::string fresh = token_expiring_in(3600);
  const std::vector<CredentialCase> cases = {
      {"environment key beats the stored key", "key_env", "key_file", std::nullopt, std::nullopt, false, "key_env", 0},
      {"environment key beats a stored session", " key_env ", "", fresh, std::nullopt, false, "key_env", 0},
      {"blank environment key is ignored", "   ", "key_file", std::nullopt, std::nullopt, false, "key_file", 0},
      {"stored-only ignores the environment key", "key_env", "key_file", std::nullopt, std::nullopt, true, "key_file",
       0},
      {"fresh session", std::nullopt, "", fresh, std::nullopt, false, "stored", 0},
      {"session expiring in 31 s is still fresh", std::nullopt, "", std::nullopt, 31, false, "stored", 0},
      {"session expiring in 20 s is refreshed", std::nullopt, "", std::nullopt, 20, false, "renewed", 1},
      {"expired session is refreshed", std::nullopt, "", std::nullopt, -600, false, "renewed", 1},
      {"claims that are not base64 are refreshed", std::nullopt, "", "x.!!!.y", std::nullopt, false, "renewed", 1},
      {"claims without exp are refreshed", std::nullopt, "", token_with_claims(R"({"sub":"u_1"})"), std::nullopt,
       false, "renewed", 1},
      {"stored-only with only the environment key", "key_env", "", std::nullopt, std::nullopt, true, std::nullopt, 0},
      {"nothing at all", std::nullopt, "", std::nullopt, std::nullopt, false, std::nullopt, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A 31-second token is only 1 s past the margin. Starting just after a second boundary keeps
    // it fresh until the check.
    if (tc.expires_in && *tc.expires_in > 30) testfix::start_of_next_second();
    config::File file;
    file.api_key = tc.stored_key;
    if (tc.stored_access) file.session = session_with(*tc.stored_access);
    if (tc.expires_in) file.session = session_with(token_expiring_in(*tc.expires_in));
    store(file);
    Env extra;
    if (tc.env_key) extra["VORN_API_KEY"] = *tc.env_key;
    Client c = tc.stored_only ? client(extra).stored_credential() : client(extra);

    // Refresh requests accumulate over all rows, so each row checks only its own difference.
    const auto before = refreshes();
    auto got = whoami(c);
    EXPECT_EQ(refreshes() - before, tc.want_refreshes);
    if (!tc.want) {
      ASSERT_FALSE(got.has_value());
      expect_api_error(got.error(), kNotLoggedIn, "authentication_required", 1, 401);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    std::string want = *tc.want;
    // The placeholders become real tokens. A renewed token is known only after the refresh reply
    // has been made.
    if (want == "stored") want = file.session->access_token;
    if (want == "renewed") want = new_token();
    EXPECT_EQ(*got, "Bearer " + want);
    // A renewal is written back whole: the new access token, rt_new and s_2, with org_1 unchanged.
    if (*tc.want == "renewed") {
      auto f = stored();
      ASSERT_TRUE(f && f->session);
      EXPECT_EQ(*f->session, (config::Session{new_token(), "rt_new", "org_1", "s_2"}));
    }
  }
}

TEST_F(AuthTest, RefreshSendsTheStoredSessionWithoutCredential) {
  // Expired a second ago, so the lookup must refresh before the request goes out.
  store(config::File{.session = session_with(token_expiring_in(-1))});
  ASSERT_TRUE(whoami(client()).has_value());
  auto reqs = fake_.requests();
  // Only two requests, in order: the refresh sent inside the lock, then GET /api/me with the
  // renewed token.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/auth/refresh");
  // The refresh body holds only the organization and the refresh token, never the old access token
  // or the session id.
  EXPECT_EQ(json::parse(reqs[0].body).value_or(json::Value()),
            json::Value::map({{"organization_id", "org_1"}, {"refresh_token", "rt_old"}}));
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + new_token());
}

struct RefreshFailureCase {
  const char* name;
  fake::Reply reply;
  std::string message;
  std::string code;
  int status_code;
};

TEST_F(AuthTest, FailedRefreshKeepsTheOldSession) {
  auto reply_with = [](const json::Value& v) { return fake::Reply::json(200, json::write(v)); };
  const std::string fresh = token_expiring_in(3600);
  // The rejected row expects the reply's detail text as the message. The invalid_response rows
  // carry status 0 because refresh_session builds that error without one, while the organization
  // change keeps 401.
  const std::vector<RefreshFailureCase> cases = {
      {"rejected", fake::Reply::json(401, R"({"detail":"refresh token revoked"})"), "refresh token revoked",
       "authentication_required", 401},
      {"other organization",
       reply_with(json::Value::record(
           {{"access_token", fresh}, {"refresh_token", "r"}, {"organization_id", "org_2"}, {"session_id", "s"}})),
       "WorkOS refresh changed organizations", "authentication_required", 401},
      {"missing session id",
       reply_with(json::Value::record({{"access_token", fresh}, {"refresh_token", "r"}, {"organization_id", "org_1"}})),
       "server returned an invalid WorkOS session", "invalid_response", 0},
      {"member of the wrong type",
       reply_with(json::Value::record(
           {{"access_token", fresh}, {"refresh_token", 7}, {"organization_id", "org_1"}, {"session_id", "s"}})),
       "server returned an invalid WorkOS session", "invalid_response", 0},
      {"new token already stale",
       reply_with(json::Value::record({{"access_token", token_expiring_in(10)},
                                       {"refresh_token", "r"},
                                       {"organization_id", "org_1"},
                                       {"session_id", "s"}})),
       "server returned an invalid WorkOS session", "invalid_response", 0},
      {"blank organization",
       reply_with(json::Value::record(
           {{"access_token", fresh}, {"refresh_token", "r"}, {"organization_id", "  "}, {"session_id", "s"}})),
       "server returned an invalid WorkOS session", "invalid_response", 0},
  };
  // Expired five seconds ago, so every row must attempt a refresh.
  const config::Session old = session_with(token_expiring_in(-5));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    store(config::File{.session = old});
    fake_.route("POST", "/api/auth/refresh", tc.reply);
    auto got = whoami(client());
    ASSERT_FALSE(got.has_value());
    expect_api_error(got.error(), tc.message, tc.code, 1, tc.status_code);
    auto f = stored();
    ASSERT_TRUE(f && f->session);
    // The failure returned inside config::update leaves the old session stored, so a later run can
    // retry with the same refresh token.
    EXPECT_EQ(*f->session, old);
  }
  // This holds over every row: a failed refresh ends the call before the request itself is sent.
  EXPECT_EQ(fake_.count("GET", "/api/me"), 0u) << "no request goes out without a credential";
}

TEST_F(AuthTest, RefreshSessionReturnsTheNewSession) {
  // The access token plays no part here. Only the organization and refresh token are sent, and the
  // fake answers any refresh.
  auto s = client().refresh_session(Context::background(), session_with("whatever"));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(*s, (config::Session{new_token(), "rt_new", "org_1", "s_2"}));
  EXPECT_FALSE(stored().value_or(config::File{}).session) << "refresh_session alone stores nothing";
}

TEST_F(AuthTest, ConcurrentRequestsRefreshOnce) {
  // 300 ms keeps the first refresh in flight while the other threads read the stale file and wait
  // for the lock.
  serve_refresh("org_1", 300ms);
  store(config::File{.session = session_with(token_expiring_in(-60))});
  const Client c = client();

  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  // Each slot starts holding a value, and each thread overwrites only its own slot.
  std::vector<Result<std::string>> got(kThreads, std::string());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      got[i] = c.token(Context::background());
    });
  }
  for (auto& t : threads) t.join();

  // Only the first lock holder refreshes. The other three look again inside the lock, find the
  // renewed session fresh and return it.
  EXPECT_EQ(refreshes(), 1u);
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value()) << g.error().text();
    EXPECT_EQ(*g, new_token());
  }
}

// Restores the production lock timings when a test that shortened them ends.
class ScopedLockTimings {
 public:
  // The current timings are saved first, so the destructor restores whatever was in force.
  explicit ScopedLockTimings(const config::LockTimings& t) : saved_(config::lock_timings()) {
    config::set_lock_timings_for_testing(t);
  }
  ~ScopedLockTimings() { config::set_lock_timings_for_testing(saved_); }
  ScopedLockTimings(const ScopedLockTimings&) = delete;
  ScopedLockTimings& operator=(const ScopedLockTimings&) = delete;

 private:
  config::LockTimings saved_;
};

// Tells when the configuration file has been read: a credential lookup reads it
// just before it goes to the lock.
class ReadWatch {
 public:
  // IN_CLOSE_NOWRITE fires when a descriptor opened without write access to the file is closed, as
  // after a load. The watch is set after store() has written the file, so that write is not
  // reported.
  explicit ReadWatch(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE), 0);
  }
  ~ReadWatch() { ::close(fd_); }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // True once an event is queued within the limit. Events are never read, so after the first one
  // every later wait returns true at once.
  bool wait(std::chrono::milliseconds limit) const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_;
};

// What the other run does once token() has read the file and gone to the lock.
enum class DuringTheWait { kNothing, kFreeTheLock, kCancel };

struct LockWaitCase {
  const char* name;
  double timeout_scale;
  std::chrono::milliseconds wait_limit;
  DuringTheWait action;
};

// Another run holds the configuration lock while a request needs its expired
// session refreshed. The wait belongs to the command, not to the request: the
// route time-out neither ends it nor runs down while it lasts.
TEST_F(AuthTest, TheLockWaitIsNoPartOfTheRouteTimeOut) {
  const std::vector<LockWaitCase> cases = {
      // The route time-out (0.1 s here) is far shorter than the lock's limit.
      {"a lock that never goes away fails at the lock's own limit", 0.01, 400ms, DuringTheWait::kNothing},
      // Freed once longer than the route time-out (2 s here) has passed.
      {"a lock freed after the route time-out has passed", 0.2, 30s, DuringTheWait::kFreeTheLock},
      {"the command's cancellation ends the wait at once", 1.0, 30s, DuringTheWait::kCancel},
  };
  // The lock is a directory beside the file. Making it here holds it as another run would, until
  // rmdir removes it.
  const std::string lock = config_path() + ".lock";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Counted before store(), which sends no request.
    const std::size_t sent_before = fake_.requests().size();
    store(config::File{.session = session_with(token_expiring_in(-60))});
    ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
    ReadWatch reads(config_path());
    testfix::ScopedTimeoutScale scale(tc.timeout_scale);
    // stale_age of 30 s keeps the just-made directory from being judged stale during a case. The 5
    // ms poll lets a freed lock be noticed quickly.
    ScopedLockTimings timings({.stale_age = 30s, .wait_limit = tc.wait_limit, .poll = 5ms});

    Context ctx = Context::background().with_cancel();
    std::thread other_run([&] {
      // If no read is seen within the limit, the thread does nothing and the lookup fails on its
      // own.
      if (!reads.wait(tc.wait_limit)) return;
      if (tc.action == DuringTheWait::kFreeTheLock) {
        // The scaled route time-out of GET /api/me. Freeing the lock 100 ms after it would have
        // run out proves the wait did not consume it.
        const std::chrono::duration<double> route = request_timeout("GET", "/api/me") * tc.timeout_scale;
        std::this_thread::sleep_for(route + 100ms);
        ::rmdir(lock.c_str());
      } else if (tc.action == DuringTheWait::kCancel) {
        ctx.cancel();
      }
    });
    auto got = whoami(client(), ctx);
    other_run.join();

    if (tc.action == DuringTheWait::kFreeTheLock) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, "Bearer " + new_token());
      EXPECT_EQ(fake_.requests().size() - sent_before, 2u) << "one refresh, then the request";
      // The lock is released once the refresh is stored. The following request does not hold it.
      EXPECT_FALSE(std::filesystem::exists(lock)) << "the lock is released once the refresh is stored";
      continue;
    }
    ASSERT_FALSE(got.has_value());
    if (tc.action == DuringTheWait::kNothing) {
      // A plain error, which the command runner reports as api_error, status 1.
      EXPECT_EQ(got.error().text(), "timed out waiting for the config lock");
      // Timing out on the lock is not an api::Error, so it carries no code or HTTP status.
      EXPECT_EQ(got.error().find<Error>(), nullptr);
    } else {
      // Cancelling the command's context ends the lock wait and becomes the interrupted error:
      // exit 130, status 0.
      expect_api_error(got.error(), "command interrupted", "interrupted", 130, 0);
    }
    EXPECT_EQ(fake_.requests().size(), sent_before) << "nothing is sent while the lock is held";
    // A failed wait never removes a lock it does not own, so the test removes it itself before the
    // next case.
    EXPECT_TRUE(std::filesystem::is_directory(lock)) << "the other run's lock is left alone";
    ::rmdir(lock.c_str());
  }
}

struct FreshCase {
  const char* name;
  std::string token;
  bool fresh;
};

TEST(SessionFresh, ReadsTheExpiryClaim) {
  using testfix::base64url;
  // now is taken just after a second boundary, so the exp values built from it and session_fresh's
  // own clock see the same second.
  testfix::start_of_next_second();
  const auto now = testfix::unix_now();
  // Exactly 30 s is stale because the comparison is strict; 30.9 s passes it. The padding and
  // standard-alphabet rows expect the decoder to refuse '=' and '+/'. The one-part row has no dot
  // and fails before any decoding.
  const std::vector<FreshCase> cases = {
      {"an hour left", token_expiring_in(3600), true},
      {"31 s left", token_expiring_in(31), true},
      {"20 s left", token_expiring_in(20), false},
      {"exactly 30 s left", token_expiring_in(30), false},
      {"fraction past the margin", token_with_claims("{\"exp\":" + std::to_string(now + 30) + ".9}"), true},
      {"expired", token_expiring_in(-1), false},
      {"two parts are enough", "x." + base64url("{\"exp\":" + std::to_string(now + 600) + "}"), true},
      {"one part", base64url("{\"exp\":" + std::to_string(now + 600) + "}"), false},
      {"padding", "x." + base64url("{\"exp\":" + std::to_string(now + 600) + "} ") + "==.y", false},
      {"standard alphabet", "x." + base64url("{\"exp\":" + std::to_string(now + 600) + "}?>") + "+/.y", false},
      {"no exp", token_with_claims(R"({"sub":"u"})"), false},
      {"exp of another type", token_with_claims("{\"exp\":\"" + std::to_string(now + 600) + "\"}"), false},
      {"exp in another case", token_with_claims("{\"EXP\":" + std::to_string(now + 600) + "}"), true},
      {"claims not JSON", token_with_claims("{exp}"), false},
      {"claims an array", token_with_claims("[1]"), false},
      {"empty", "", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(session_fresh(tc.token), tc.fresh) << tc.name << ": " << tc.token;
}

}  // namespace
}  // namespace vorn::api
