/*
 * Tests path, load and update against a private temporary directory per test. The fixture points
 * XDG_CONFIG_HOME two levels below a fresh mkdtemp directory; tests write raw file bytes with put
 * and then compare the loaded File, the exact saved bytes, permission bits and the directory
 * listing. Lock tests shorten the timings through ScopedTimings, create the lock directory by hand
 * to stand for another holder, and use threads or forked processes to release it, cancel the wait
 * or contend for it.
 */
#include "internal/config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/buildinfo/buildinfo.hpp"

namespace vorn::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Expected base URL whenever a file names none.
const std::string kDefaultURL(buildinfo::default_api_endpoint());

void write_file(const std::string& p, const std::string& content) {
  // Truncates, so each put replaces the previous content completely.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  // A fatal assertion in a void helper ends only the helper, not the calling test.
  ASSERT_TRUE(out.good()) << p;
}

// Returns nullopt when the file cannot be opened, so comparing with a string also fails when the
// file is missing.
std::optional<std::string> read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Only the permission bits, e.g. 0600; 0 when stat fails.
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code form makes a missing directory yield an empty list instead of throwing.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The trimmed form of the session written with padding in LoadValidatesContent.
Session full_session() { return Session{"at", "rt", "org_1", "sess_1"}; }

// Restores the production lock timings when a test that shortened them ends.
class ScopedTimings {
 public:
  // Saves the timings in force before replacing them, so the destructor restores them even if the
  // test fails.
  explicit ScopedTimings(LockTimings t) : saved_(lock_timings()) { set_lock_timings_for_testing(t); }
  ~ScopedTimings() { set_lock_timings_for_testing(saved_); }

 private:
  LockTimings saved_;
};

// A private configuration home: XDG_CONFIG_HOME points two levels below a fresh
// temporary directory, so the first save has to make the parents too.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VORN_TEST_TMP");
    // The temporary root comes from an environment variable when it is set and non-empty, else
    // /tmp.
    std::string root = base != nullptr && *base != '\0' ? base : "/tmp";
    fs::create_directories(root);
    std::string tmpl = root + "/config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    xdg_ = tmp_ + "/home/cfg";
    // HOME points at a path never created, so the test environment never reaches the real
    // account's home.
    env_ = {{"XDG_CONFIG_HOME", xdg_}, {"HOME", tmp_ + "/unused"}};
    dir_ = xdg_ + "/velkin";
    file_ = dir_ + "/config.json";
    lock_ = file_ + ".lock";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  void put(const std::string& content) {
    // Creates the directory first, since each test starts with nothing under xdg_.
    fs::create_directories(dir_);
    write_file(file_, content);
  }

  std::string tmp_, xdg_, dir_, file_, lock_;
  Env env_;
};

TEST(PathTest, ChoosesDirectoryFromEnvironment) {
  struct Case {
    const char* name;
    Env env;
    std::string want;
  };
  // The cleaned case traces "/x//y/./z/../" joined with "/velkin/config.json": the doubled slash
  // and "." drop, ".." removes z, giving "/x/y/velkin/config.json".
  const Case cases[] = {
      {"xdg wins and is trimmed",
       {{"XDG_CONFIG_HOME", " /x/cfg/ "}, {"APPDATA", "/a"}, {"HOME", "/h"}},
       "/x/cfg/velkin/config.json"},
      {"blank xdg falls to appdata",
       {{"XDG_CONFIG_HOME", "  "}, {"APPDATA", "/a/roam"}, {"HOME", "/h"}},
       "/a/roam/Velkin/config.json"},
      {"home", {{"APPDATA", "\t"}, {"HOME", " /home/u "}}, "/home/u/.config/velkin/config.json"},
      {"spelling is cleaned", {{"XDG_CONFIG_HOME", "/x//y/./z/../"}}, "/x/y/velkin/config.json"},
      {"relative stays relative", {{"XDG_CONFIG_HOME", "rel"}}, "rel/velkin/config.json"},
  };
  for (const auto& c : cases) {
    auto got = path(c.env);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PathTest, BlankHomeFallsBackToAccountRecord) {
  passwd* pw = ::getpwuid(::getuid());
  // Skipped on a machine with no usable account record, since the expected path comes from it.
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') GTEST_SKIP() << "no account record";
  auto got = path(Env{{"HOME", "   "}});
  ASSERT_TRUE(got) << got.error().text();
  std::string want = std::string(pw->pw_dir) + "/.config/velkin/config.json";
  // When the account's home is "/", the joined path is cleaned to start with one slash, so the
  // expectation drops the extra one.
  if (want.starts_with("//")) want.erase(0, 1);
  EXPECT_EQ(*got, want);
}

TEST_F(ConfigTest, MissingFileIsDefaultWithoutCredential) {
  auto f = load(env_);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(*f, (File{.base_url = kDefaultURL}));
  // load must not create the configuration directory.
  EXPECT_FALSE(fs::exists(dir_)) << "reading must not create anything";
}

TEST_F(ConfigTest, LoadValidatesContent) {
  struct Case {
    const char* content;
    std::optional<File> want;  // nullopt: expect `error`
    const char* error = "";
  };
  const std::string session_json =
      R"("session":{"access_token":" at ","refresh_token":"rt","organization_id":"org_1","session_id":"sess_1 "})";
  const std::string with_session = "{" + session_json + "}";
  const std::string both = R"({"api_key":"k",)" + session_json + "}";
  // Both credentials are refused before the session itself is judged.
  const std::string both_bad_session = R"({"api_key":"k","session":{}})";
  // Covered rules: an empty key is no key; unknown members such as "other" are ignored; a wrong
  // member type, an empty document or trailing content like "{} {}" is invalid JSON; a top-level
  // value that is not an object gets its own message.
  const Case cases[] = {
      {"{}", File{.base_url = kDefaultURL}},
      {R"({"api_key":""})", File{.base_url = kDefaultURL}},
      {R"({"api_key":"  vk_1 ","other":[1,{"x":2}]})", File{.base_url = kDefaultURL, .api_key = "vk_1"}},
      {R"({"api_key":"   "})", std::nullopt, "config file has an invalid API key"},
      {R"({"api_key":5})", std::nullopt, "config file contains invalid JSON"},
      {R"({"api_key":true})", std::nullopt, "config file contains invalid JSON"},
      {R"({"base_url":["x"]})", std::nullopt, "config file contains invalid JSON"},
      {R"({"session":"x"})", std::nullopt, "config file contains invalid JSON"},
      {R"({"session":{"access_token":1}})", std::nullopt, "config file contains invalid JSON"},
      {"[]", std::nullopt, "config file must contain a JSON object"},
      {R"("text")", std::nullopt, "config file must contain a JSON object"},
      {"null", std::nullopt, "config file must contain a JSON object"},
      {"", std::nullopt, "config file contains invalid JSON"},
      {"{\"api_key\":", std::nullopt, "config file contains invalid JSON"},
      {"{} {}", std::nullopt, "config file contains invalid JSON"},
      {R"({"base_url":" https://staging.example.test "})", File{.base_url = "https://staging.example.test"}},
      {R"({"base_url":""})", File{.base_url = kDefaultURL}},
      {R"({"base_url":" \t"})", std::nullopt, "config file has an invalid base URL"},
      {R"({"base_url":null,"api_key":null,"session":null})", File{.base_url = kDefaultURL}},
      {with_session.c_str(), File{.base_url = kDefaultURL, .session = full_session()}},
      {R"({"session":{"access_token":"at","refresh_token":"rt","organization_id":"org_1","session_id":"  "}})",
       std::nullopt, "config file has an invalid session"},
      {R"({"session":{"access_token":"at","refresh_token":"rt","organization_id":"org_1"}})", std::nullopt,
       "config file has an invalid session"},
      {R"({"session":{}})", std::nullopt, "config file has an invalid session"},
      {both.c_str(), std::nullopt, "config cannot contain both a WorkOS session and an API key"},
      {both_bad_session.c_str(), std::nullopt, "config cannot contain both a WorkOS session and an API key"},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file, so no case depends on an earlier one.
    put(c.content);
    auto got = load(env_);
    if (c.want) {
      ASSERT_TRUE(got) << c.content << " -> " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.content;
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().text(), c.error) << c.content;
    }
  }
}

TEST_F(ConfigTest, UnreadableFileKeepsTheCause) {
  // Opening a directory read-only succeeds and the read fails, so the error wraps the read failure
  // and keeps it as its cause.
  fs::create_directories(file_);  // a directory where the file should be
  auto got = load(env_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to read config: read " + file_ + ": is a directory");
  ASSERT_TRUE(got.error().cause());
  EXPECT_EQ(got.error().cause()->text(), "read " + file_ + ": is a directory");
}

TEST_F(ConfigTest, FirstUpdateCreatesPrivateDirectoryAndFile) {
  auto st = update(env_, [](File f) -> Result<File> {
    f.api_key = "vk_1";
    return f;
  });
  ASSERT_TRUE(st) << st.error().text();
  // The exact bytes: two-space indent, a final newline, only the members that were set.
  EXPECT_EQ(read_file(file_), "{\n  \"api_key\": \"vk_1\"\n}\n");
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  // Both missing levels, cfg and the config directory, are made owner-only.
  EXPECT_EQ(mode_of(xdg_), 0700u) << "missing parents are made owner-only too";
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.json"}) << "no lock or temporary file left";
}

TEST_F(ConfigTest, SessionFileBytes) {
  auto st = update(env_, [](File f) -> Result<File> {
    f.base_url = "https://staging.example.test";
    f.session = full_session();
    return f;
  });
  ASSERT_TRUE(st) << st.error().text();
  // base_url comes before session, and the session fields appear in a fixed order, whatever order
  // they were set in.
  EXPECT_EQ(read_file(file_),
            "{\n"
            "  \"base_url\": \"https://staging.example.test\",\n"
            "  \"session\": {\n"
            "    \"access_token\": \"at\",\n"
            "    \"refresh_token\": \"rt\",\n"
            "    \"organization_id\": \"org_1\",\n"
            "    \"session_id\": \"sess_1\"\n"
            "  }\n"
            "}\n");
  auto back = load(env_);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, (File{.base_url = "https://staging.example.test", .session = full_session()}));
}

TEST_F(ConfigTest, DefaultBaseURLIsNeverWritten) {
  put(R"({"base_url":"https://staging.example.test","api_key":"vk_1"})");
  auto st = update(env_, [](File f) -> Result<File> {
    EXPECT_EQ(f.base_url, "https://staging.example.test");
    f.base_url = kDefaultURL;
    f.api_key.clear();
    return f;
  });
  ASSERT_TRUE(st) << st.error().text();
  // Clearing the key and setting the default endpoint leaves nothing to write but an empty object.
  EXPECT_EQ(read_file(file_), "{}\n");
  auto back = load(env_);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->base_url, kDefaultURL);
}

TEST_F(ConfigTest, NextChangeStoresTrimmedValuesAndDropsUnknownKeys) {
  // The stored values carry padding and an unknown "theme" member. An unchanged update rewrites
  // them trimmed and drops the unknown member, since only known fields are written.
  put("{\"base_url\": \" https://staging.example.test\\t\", \"api_key\": \"  vk_1  \", \"theme\": \"dark\"}");
  ASSERT_TRUE(update(env_, [](File f) -> Result<File> { return f; }));
  EXPECT_EQ(read_file(file_), "{\n  \"base_url\": \"https://staging.example.test\",\n  \"api_key\": \"vk_1\"\n}\n");
}

TEST_F(ConfigTest, RefusedChangeWritesNothing) {
  // Once with no file at all, once over an existing file.
  for (bool existing : {false, true}) {
    const std::string before = R"({"api_key":"vk_1"})";
    if (existing) put(before);
    auto st = update(env_, [](File) -> Result<File> { return fail("network down"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "network down");
    if (existing) {
      EXPECT_EQ(read_file(file_), before);
    } else {
      EXPECT_FALSE(fs::exists(file_));
    }
    EXPECT_FALSE(fs::exists(lock_)) << "the lock is released on the error path";
    // Without a file the lock step still made the directory, which ends up empty; with one, only
    // config.json remains.
    EXPECT_EQ(entries(dir_).size(), existing ? 1u : 0u) << "no temporary file left";
  }
}

TEST_F(ConfigTest, InvalidFileIsNotHandedToChange) {
  // A wrong type makes load fail under the lock, so change is never called, the file keeps its
  // bytes and the lock is removed on return.
  put(R"({"api_key":5})");
  bool called = false;
  auto st = update(env_, [&](File f) -> Result<File> {
    called = true;
    return f;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "config file contains invalid JSON");
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(file_), R"({"api_key":5})");
  EXPECT_FALSE(fs::exists(lock_));
}

TEST_F(ConfigTest, ChangeRunsUnderTheLock) {
  bool locked = false;
  ASSERT_TRUE(update(env_, [&](File f) -> Result<File> {
    // Seen from inside change, the lock directory must exist; after update returns it must be
    // gone.
    locked = fs::is_directory(lock_);
    return f;
  }));
  EXPECT_TRUE(locked);
  EXPECT_FALSE(fs::exists(lock_));
}

TEST_F(ConfigTest, DirectoryThatCannotBeMadeIsReported) {
  fs::create_directories(tmp_ + "/home");
  // A regular file where the cfg directory belongs makes the directory creation fail with "not a
  // directory", which is reported wrapped with its cause.
  write_file(xdg_, "not a directory");
  auto st = update(env_, [](File f) -> Result<File> { return f; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to create config directory: mkdir " + xdg_ + ": not a directory");
  EXPECT_TRUE(st.error().cause());
}

TEST_F(ConfigTest, StaleLockIsTakenOver) {
  // No time at all to wait: the update can only succeed by taking the stale lock
  // over at once, without a single poll, however slowly the machine runs.
  ScopedTimings timings({.stale_age = 30s, .wait_limit = 0ms, .poll = 25ms});
  fs::create_directories(lock_);
  // The lock's times are set 60 seconds back, older than the 30-second stale age.
  timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock_.c_str(), old, 0), 0);
  auto st = update(env_, [](File f) -> Result<File> {
    f.api_key = "vk_1";
    return f;
  });
  ASSERT_TRUE(st) << "a stale lock is taken without waiting: " << st.error().text();
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_EQ(load(env_)->api_key, "vk_1");
}

TEST_F(ConfigTest, LiveLockTimesOut) {
  // A fresh lock is live: with a 150 ms limit and 10 ms polls the update must fail after at least
  // 150 ms, and the 5 s bound catches a wait that ignores the limit.
  ScopedTimings timings({.stale_age = 30s, .wait_limit = 150ms, .poll = 10ms});
  fs::create_directories(lock_);
  bool called = false;
  auto start = std::chrono::steady_clock::now();
  auto st = update(env_, [&](File f) -> Result<File> {
    called = true;
    return f;
  });
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "timed out waiting for the config lock");
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);
  EXPECT_FALSE(called);
  EXPECT_TRUE(fs::is_directory(lock_)) << "someone else's lock is left alone";
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ConfigTest, CancellationEndsTheLockWait) {
  // One-second polls with cancellation after 50 ms: the wait must end on the cancel, not on a poll
  // or the 30-second limit.
  ScopedTimings timings({.stale_age = 30s, .wait_limit = 30s, .poll = 1s});
  fs::create_directories(lock_);
  auto ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  bool called = false;
  auto st = update(ctx, env_, [&](File f) -> Result<File> {
    called = true;
    return f;
  });
  canceller.join();
  ASSERT_FALSE(st);
  // Without the context the wait would last its 30 seconds and end as a time-out.
  EXPECT_TRUE(st.error().is<Canceled>()) << st.error().text();
  EXPECT_FALSE(called);
  EXPECT_TRUE(fs::is_directory(lock_));
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ConfigTest, WaitsForLockToBeReleased) {
  ScopedTimings timings({.stale_age = 30s, .wait_limit = 5s, .poll = 10ms});
  fs::create_directories(lock_);
  // The lock disappears after 100 ms, so update succeeds, and only after waiting at least that
  // long.
  std::thread holder([&] {
    std::this_thread::sleep_for(100ms);
    ::rmdir(lock_.c_str());
  });
  auto start = std::chrono::steady_clock::now();
  auto st = update(env_, [](File f) -> Result<File> {
    f.api_key = "vk_1";
    return f;
  });
  auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_GE(waited, 100ms);
  EXPECT_EQ(load(env_)->api_key, "vk_1");
}

// Several processes each append their pid to the stored key, several times over.
// Without serialisation two load-modify-save rounds would overlap and one
// append would be lost.
TEST_F(ConfigTest, UpdatesFromManyProcessesAreSerialised) {
  // A 20-second limit leaves room for six processes times five rounds each, at 2 ms polls.
  ScopedTimings timings({.stale_age = 30s, .wait_limit = 20s, .poll = 2ms});
  constexpr int kChildren = 6;
  constexpr int kRounds = 5;
  put(R"({"api_key":"k"})");

  // Every child blocks reading the pipe; once no write end is open anywhere, each read returns
  // end-of-file and all children start together.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // released all at once when the parent closes its end
      const std::string me = "-" + std::to_string(::getpid());
      for (int r = 0; r < kRounds; ++r) {
        auto st = update(env_, [&](File f) -> Result<File> {
          std::this_thread::sleep_for(1ms);  // widen the window an unlocked update would lose in
          f.api_key += me;
          return f;
        });
        // _exit ends the child without running the test framework's exit handling; the exit status
        // reports success or failure to the parent.
        if (!st) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    // Each child must be reaped and must have exited with status 0.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
  }

  // The final key must be "k" followed by thirty "-<pid>" pieces. Counting the pieces per pid
  // shows whether any update overwrote another's append.
  auto f = load(env_);
  ASSERT_TRUE(f) << f.error().text();
  std::map<std::string, int> seen;
  std::string_view rest = f->api_key;
  ASSERT_TRUE(rest.starts_with("k-"));
  rest.remove_prefix(2);
  while (!rest.empty()) {
    auto dash = rest.find('-');
    seen[std::string(rest.substr(0, dash))]++;
    rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kChildren)) << f->api_key;
  // Every child's pid must appear exactly kRounds times; one missing means a lost update.
  for (pid_t pid : pids) EXPECT_EQ(seen[std::to_string(pid)], kRounds) << "pid " << pid;
  // No lock directory remains after all children finish.
  EXPECT_FALSE(fs::exists(lock_));
}

}  // namespace
}  // namespace vorn::config
