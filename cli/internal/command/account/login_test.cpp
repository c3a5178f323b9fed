// signup and login in process through the dispatch, against the fake service:
// what each form sends, prints and stores, and that no secret is ever printed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "internal/app/app.hpp"
#include "internal/config/config.hpp"
#include "platform/io/base64.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

// The fake service answers only the routes registered under these paths, and the tests count and
// inspect recorded requests by the same strings.
constexpr std::string_view kStart = "/api/auth/email/start";
constexpr std::string_view kComplete = "/api/auth/email/complete";
constexpr std::string_view kWhoami = "/api/auth/whoami";

// Whole seconds since the Unix epoch from the system clock, the unit of the exp claim that
// token_expiring_in writes.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Shaped like a signed token, which is all the freshness check looks at.
std::string token_expiring_in(std::int64_t seconds, std::string_view tag) {
  // Example: with seconds 3600 and a clock at 1000 this yields "x." plus the base64url of
  // {"exp":4600,"sub":"fresh-access"} plus ".y". The outer segments are fixed filler, and the tag
  // makes each token a distinct string that holds_no_secret can search for.
  return "x." +
         io::base64url_encode("{\"exp\":" + std::to_string(unix_now() + seconds) + ",\"sub\":\"" +
                              std::string(tag) + "\"}") +
         ".y";
}

// A complete-endpoint reply carrying all four session fields. fresh_session builds the matching
// config::Session with the same organization and session ids, so a stored file can be compared
// whole. The refresh token defaults to "rt-secret", which several tests list as a secret that must
// never be printed.
std::string session_reply(const std::string& access, const std::string& refresh = "rt-secret") {
  return json::write(json::Value::record(
      {{"access_token", access}, {"refresh_token", refresh}, {"organization_id", "org_1"}, {"session_id", "sess_1"}}));
}

// The single JSON line expected on standard error when a --json run fails, such as code
// "invalid_arguments" with its message; the trailing newline is part of what the command writes.
std::string failure_line(std::string_view code, std::string_view message) {
  return json::write(json::Value::record({{"success", false}, {"code", code}, {"error", message}})) + "\n";
}

// Exit status and everything one in-process run wrote to standard output and standard error.
struct Outcome {
  int status = 0;
  std::string out, err;
};

::testing::AssertionResult holds_no_secret(const Outcome& o, const std::vector<std::string>& secrets) {
  // Searches both streams for every secret as a plain substring. The first hit fails with both
  // streams shown, so the leak can be located; an empty list always succeeds.
  for (const auto& s : secrets) {
    if (o.out.find(s) != std::string::npos || o.err.find(s) != std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << s << "\" printed in:\n" << o.out << o.err;
    }
  }
  return ::testing::AssertionSuccess();
}

// Every read fails with a fixed message, which lets a test check that a code-input failure reaches
// standard error unchanged.
class FailingReader final : public io::Reader {
 public:
  Result<std::size_t> read(std::span<char>) override { return fail("input device gone"); }
};

// One run's arguments, standard input text, console flag and environment overlay; vorn(Invocation)
// turns them into an app::SystemIO.
struct Invocation {
  std::vector<std::string> args;
  std::string input;
  bool consoles = false;  // standard input and output both consoles
  Env extra;              // laid over the environment; an empty value removes the entry
};

class LoginTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary home with no config file yet and an environment that points
  // the CLI at the fake. Default routes are then served: a start reporting the code sent with 600
  // seconds, a completion returning a session whose access token is fresh for an hour, and a
  // whoami whose owner email is padded with spaces.
  void SetUp() override {
    // VORN_TEST_TMP chooses the parent directory when it is set and non-empty; otherwise /tmp is
    // used.
    const char* base = std::getenv("VORN_TEST_TMP");
    std::string pattern = (base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp")) +
                          "/vorn-login-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, which is why pattern.data() is passed and why
    // pattern then names the created directory; a null return stops the test.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    // config_text reads its file beneath this XDG_CONFIG_HOME, so everything the CLI stores lands
    // inside the temporary home.
    env_ = {{"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/config"}, {"VORN_BASE_URL", fake.base_url()}};
    access_ = token_expiring_in(3600, "fresh-access");
    serve_start(R"({"status":"code_sent","expires_in":600})");
    serve_complete(session_reply(access_));
    // Tests expect "owner@x" to be printed, so the padding shows that the reported email is
    // trimmed.
    serve_whoami(200, R"({"owner":{"email":" owner@x "}})");
  }
  void TearDown() override {
    // Removal errors go into ec and are ignored, so a teardown never throws.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Overlays extra onto the base environment: an empty value erases the key and any other value
  // replaces it. For example, {{"VORN_BASE_URL", ""}} drops the fake's URL, so only a --base-url
  // flag can name it.
  Env env_for(const Env& extra) const {
    Env env = env_;
    for (const auto& [k, v] : extra) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    return env;
  }

  // Runs the whole app dispatch in process over string streams. r.consoles sets both the input and
  // the output console flags together, so a test needing only one of them builds its SystemIO by
  // hand.
  Outcome vorn(const Invocation& r, const Context& ctx = Context::background()) {
    io::StringReader in(r.input);
    io::StringWriter out, err;
    app::SystemIO sys{&in, &out, &err, r.consoles, r.consoles, false, env_for(r.extra)};
    int status = app::run(ctx, r.args, sys);
    return {status, out.str(), err.str()};
  }
  // Shorthand for a run without consoles and without environment changes.
  Outcome vorn(std::vector<std::string> args, std::string input = "") {
    return vorn(Invocation{std::move(args), std::move(input)});
  }

  // Each serve_* registers a reply for one method and path. Tests re-serve inside loops, and each
  // case then sees its own body, so later runs get the latest registration.
  void serve_start(std::string body) {
    fake.route("POST", std::string(kStart), fake::Reply::json(200, std::move(body)));
  }
  void serve_complete(std::string body) {
    fake.route("POST", std::string(kComplete), fake::Reply::json(200, std::move(body)));
  }
  void serve_whoami(int status, std::string body) {
    fake.route("GET", std::string(kWhoami), fake::Reply::json(status, std::move(body)));
  }

  // The file's bytes, "" when there is none.
  std::string config_text() const {
    // A missing file leaves the stream unopened, so nothing is inserted and the result is "".
    // Tests use this to show that nothing was written.
    std::ifstream in(home_ + "/config/velkin/config.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void store(const config::File& file) {
    // Replaces whatever is stored with file, through the same locked update path the commands use;
    // a failed update stops the test.
    auto st = config::update(env_, [&](config::File) -> Result<config::File> { return file; });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  config::File stored() const {
    // Reads back through config::load so that comparisons go by parsed fields rather than text. A
    // load failure marks the test failed and returns an empty File.
    auto file = config::load(env_);
    EXPECT_TRUE(file.has_value()) << file.error().text();
    return file.value_or(config::File{});
  }

  // The last request to `path`.
  std::optional<fake::Request> last(std::string_view path) const {
    // Scans every recorded request and keeps overwriting found, so the latest match wins; no match
    // leaves the optional empty.
    std::optional<fake::Request> found;
    for (const auto& r : fake.requests()) {
      if (r.path == path) found = r;
    }
    return found;
  }
  // A missing request and an unparsable body both yield a default json::Value instead of stopping
  // the test.
  json::Value last_body(std::string_view path) const {
    auto r = last(path);
    if (!r) return json::Value();
    return json::parse(r->body).value_or(json::Value());
  }

  // The session a successful completion is expected to store: the default session_reply with the
  // fixture's fresh access token.
  config::Session fresh_session() const { return config::Session{access_, "rt-secret", "org_1", "sess_1"}; }

  fake::FakeService fake;
  std::string home_;
  Env env_;
  std::string access_;
};

// An accepted reply must print the code_sent record with expires_in cut to whole seconds. For
// example, 600.9 becomes 600, and 9007199254740993 (2^53+1) comes out digit for digit. A status
// with surrounding spaces still counts. Zero, a half second, negatives, strings and a missing
// expiry are refused as invalid email logins, while a missing or blank status fails the response
// check itself.
TEST_F(LoginTest, TheStartReplyMustSayCodeSentWithAWholeSecondOrMore) {
  struct Case {
    std::string reply;
    std::string expires_in;  // "" for a refused reply
    std::string error;
  } cases[] = {
      {R"({"status":"code_sent","expires_in":600.9})", "600", ""},
      {R"({"status":" code_sent ","expires_in":1})", "1", ""},
      {R"({"status":"code_sent","expires_in":9007199254740993})", "9007199254740993", ""},
      {R"({"status":"sent","expires_in":600})", "", "server returned an invalid email login"},
      {R"({"status":"code_sent","expires_in":0})", "", "server returned an invalid email login"},
      {R"({"status":"code_sent","expires_in":0.5})", "", "server returned an invalid email login"},
      {R"({"status":"code_sent","expires_in":-600})", "", "server returned an invalid email login"},
      {R"({"status":"code_sent","expires_in":"600"})", "", "server returned an invalid email login"},
      {R"({"status":"code_sent"})", "", "server returned an invalid email login"},
      {R"({"expires_in":600})", "", "server returned invalid response: response.status: expected non-empty string"},
      {R"({"status":" ","expires_in":600})", "",
       "server returned invalid response: response.status: expected non-empty string"},
  };
  // Each case overrides the start route and runs once without consoles and with --json.
  for (const auto& c : cases) {
    serve_start(c.reply);
    auto r = vorn({"login", "--email", "a@x", "--json"});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << c.reply << r.err;
      // The next command single-quotes the address for a shell and pipes the code into
      // --code-stdin.
      EXPECT_EQ(r.out, R"({"email":"a@x","expires_in":)" + c.expires_in +
                           R"(,"next_command":"printf '%s\\n' CODE | vorn login --email 'a@x' --code-stdin",)"
                           R"("status":"code_sent","success":true})"
                           "\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1) << c.reply;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, failure_line("invalid_response", c.error)) << c.reply;
    }
  }
  // No run ever reaches completion or writes the file, whether the start reply was accepted or
  // refused.
  EXPECT_EQ(fake.count("POST", kComplete), 0u);
  EXPECT_EQ(config_text(), "");
}

// Without both consoles the command stops after the start and prints a copyable next command
// instead of prompting, even with "123\n" waiting on standard input.
TEST_F(LoginTest, WithoutBothConsolesTheCodeIsSentAndTheNextCommandPrinted) {
  // The apostrophe in the address closes the single quote, is written as a double-quoted ', and
  // reopens it: the usual way to put a single quote inside a single-quoted shell word.
  const std::string next = "Next  printf '%s\\n' CODE | vorn login --email 'o'\"'\"'neil@x' --code-stdin\n";
  struct Case {
    std::string command;
    bool input_tty, output_tty;
  } cases[] = {{"login", false, false}, {"signup", false, false}, {"login", true, false}, {"login", false, true}};
  for (const auto& c : cases) {
    io::StringReader in("123\n");
    io::StringWriter out, err;
    app::SystemIO sys{&in, &out, &err, c.input_tty, c.output_tty, false, env_};
    int status = app::run(Context::background(), {c.command, "--email", "o'neil@x"}, sys);
    EXPECT_EQ(status, 0) << c.command << " " << err.str();
    // Unescaped and unstyled, so that it can be copied as it stands; the command
    // word is login after a signup too.
    EXPECT_EQ(out.str(), "\u2713 Code sent to o'neil@x\n" + next) << c.command;
    EXPECT_EQ(err.str(), "");
  }
  // Four cases give four starts and no completion.
  EXPECT_EQ(fake.count("POST", kStart), 4u);
  EXPECT_EQ(fake.count("POST", kComplete), 0u);
  EXPECT_EQ(config_text(), "");
}

// The stored key is not sent with the start. The address keeps its surrounding spaces in the
// request body, the printed record and the suggested command.
TEST_F(LoginTest, TheStartRequestCarriesTheAddressAsTypedAndNoCredential) {
  store(config::File{"", "vk_stored", std::nullopt});
  auto r = vorn({"signup", "--email", " A@x ", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sent = last(kStart);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(json::parse(sent->body).value_or(json::Value()), json::Value::map({{"email", " A@x "}}));
  EXPECT_EQ(sent->header("Authorization"), std::nullopt);
  EXPECT_NE(r.out.find(R"("email":" A@x ")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"(--email ' A@x ' --code-stdin)"), std::string::npos) << r.out;
}

// Even with both consoles and a code waiting, --json ends after the start with the same record a
// run without consoles prints.
TEST_F(LoginTest, JsonModeOnAConsoleStopsAfterTheCodeIsSent) {
  auto r = vorn(Invocation{{"login", "--email", "a@x", "--json"}, "123\n", true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"email":"a@x","expires_in":600,)"
                   R"("next_command":"printf '%s\\n' CODE | vorn login --email 'a@x' --code-stdin",)"
                   R"("status":"code_sent","success":true})"
                   "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fake.count("POST", kComplete), 0u);
  EXPECT_EQ(config_text(), "");
}

// Only the first line is used, trimmed of surrounding whitespace including a carriage return;
// inner spaces stay, as in "12 34". With --code-stdin no start request is made, and neither token
// appears in the output.
TEST_F(LoginTest, CodeStdinCompletesWithTheFirstLineTrimmedAndSendsNoCode) {
  struct Case {
    std::string input;
    std::string code;
  } cases[] = {
      {"123\r\nmore", "123"},
      {" 456 \n", "456"},
      {"789", "789"},  // no line feed at all
      {"\t12 34\n\nlater", "12 34"},
  };
  for (const auto& c : cases) {
    auto r = vorn({"login", "--email", "o'neil@x", "--code-stdin"}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 Logged in as o'neil@x\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(last_body(kComplete), json::Value::map({{"email", "o'neil@x"}, {"code", c.code}})) << c.input;
    EXPECT_EQ(last(kComplete)->header("Authorization"), std::nullopt);
    EXPECT_TRUE(holds_no_secret(r, {access_, "rt-secret"}));
  }
  // A blank VORN_API_KEY is no credential, so it does not stand in the way.
  auto r = vorn(
      Invocation{{"signup", "--email", "a@x", "--code-stdin", "--json"}, "5\n", false, {{"VORN_API_KEY", " \t"}}});
  // The signup prints the authenticated record just as a login does.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"email":"a@x","status":"authenticated","success":true})"
                   "\n");
  // Four completions from the loop plus this signup make five, and there were no starts.
  EXPECT_EQ(fake.count("POST", kStart), 0u);
  EXPECT_EQ(fake.count("POST", kComplete), 5u);
  // base_url is taken from the stored file itself, so only the key and the session are checked
  // here.
  EXPECT_EQ(stored(), (config::File{stored().base_url, "", fresh_session()}));
}

// Every case must end with status 2 before any request or file change, in plain and --json form
// alike. A non-blank VORN_API_KEY, including the one an SSH account session sets, refuses every
// form of login.
TEST_F(LoginTest, RefusedBeforeAnyRequest) {
  store(config::File{"", "vk_stored", std::nullopt});
  const std::string before = config_text();
  const Env account_ssh = {{"VORN_SSH", "1"}, {"VORN_API_KEY", "vorn_ssh_abc"}};
  const Env env_key = {{"VORN_API_KEY", " vk_env "}};
  const std::string key_set = "VORN_API_KEY is set; unset it before saving another credential";
  const std::string combined = "--api-key cannot be combined with --email or --code-stdin";
  struct Case {
    Invocation run;
    std::string message;
  } cases[] = {
      {{{"login", "--email", "a@x"}, "", false, env_key}, key_set},
      {{{"signup", "--email", "a@x"}, "", true, env_key}, key_set},
      {{{"login", "--email", "a@x", "--code-stdin"}, "123\n", false, env_key}, key_set},
      {{{"login", "--api-key", "vk_new"}, "", false, env_key}, key_set},
      {{{"login", "--api-key", "vk_new", "--email", "a@x"}, "", false, env_key}, key_set},
      {{{"login"}, "", false, env_key}, key_set},
      {{{"login", "--api-key", "vk_new"}, "", false, account_ssh}, key_set},
      {{{"login", "--api-key", "vk_new", "--email", "a@x"}}, combined},
      {{{"login", "--api-key", "vk_new", "--code-stdin"}}, combined},
      {{{"login", "--api-key", " \t "}}, "api key is required"},
      {{{"login", "--api-key="}}, "api key is required"},
      {{{"login"}}, "email is required"},
      {{{"signup", "--code-stdin"}, "123\n"}, "email is required"},
      {{{"login", "--email", "", "--code-stdin"}, "123\n"}, "email is required"},
      {{{"login", "--email", "a@x", "--code-stdin"}, ""}, "code is required"},
      {{{"login", "--email", "a@x", "--code-stdin"}, " \r\nlater\n"}, "code is required"},
      {{{"signup", "--api-key", "vk_new"}}, "unknown flag: --api-key"},
      {{{"login", "extra"}}, "No command registered for `extra`"},
  };
  for (const auto& c : cases) {
    // Each case runs twice, once plain and once with --json appended after its arguments.
    for (bool json : {false, true}) {
      Invocation run = c.run;
      if (json) run.args.push_back("--json");
      auto r = vorn(run);
      // Argument errors exit 2, while the refused server replies in later tests exit 1.
      EXPECT_EQ(r.status, 2) << run.args[0] << " " << c.message;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, json ? failure_line("invalid_arguments", c.message) : "Error: " + c.message + "\n");
      EXPECT_TRUE(holds_no_secret(r, {"vk_new", "vk_env", "vorn_ssh_abc", "vk_stored"}));
    }
  }
  // Eighteen cases run twice each make 36 runs without a single request.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(config_text(), before);
}

// A token twenty seconds from expiry, an expired token and a token that cannot be read are all
// refused as not fresh. A missing, blank, null or non-string session field fails the response
// check. Either way the stored key stays and nothing secret is printed.
TEST_F(LoginTest, ACompletionWithoutAFreshSessionStoresNothing) {
  store(config::File{"", "vk_stored", std::nullopt});
  const std::string before = config_text();
  const std::string stale = token_expiring_in(20, "stale-access");
  const std::string expired = token_expiring_in(-60, "expired-access");
  const std::string invalid = "server returned invalid response: response.workos_session";
  const std::string not_fresh = "server returned an expired WorkOS session";
  struct Case {
    std::string reply;
    std::string message;
  } cases[] = {
      {session_reply(stale), not_fresh},
      {session_reply(expired), not_fresh},
      {session_reply("opaque-secret"), not_fresh},
      {R"({"refresh_token":"rt-secret","organization_id":"org_1","session_id":"sess_1"})", invalid},
      {session_reply(access_, " "), invalid},
      {R"({"access_token":"x","refresh_token":"rt-secret","organization_id":1,"session_id":"sess_1"})", invalid},
      {R"({"access_token":"x","refresh_token":"rt-secret","organization_id":"org_1"})", invalid},
      {R"({"access_token":"x","refresh_token":"rt-secret","organization_id":"org_1","session_id":null})", invalid},
  };
  for (const auto& c : cases) {
    serve_complete(c.reply);
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"login", "--email", "a@x", "--code-stdin"};
      if (json) args.push_back("--json");
      auto r = vorn(args, "123\n");
      EXPECT_EQ(r.status, 1) << c.reply;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, json ? failure_line("invalid_response", c.message) : "Error: " + c.message + "\n") << c.reply;
      EXPECT_TRUE(holds_no_secret(r, {stale, expired, access_, "opaque-secret", "rt-secret", "vk_stored"}));
    }
  }
  EXPECT_EQ(config_text(), before);
}

TEST_F(LoginTest, EachKindReplacesTheOtherAndTheStoredBaseUrlStays) {
  // The endpoint this run used comes from the environment or the flag; the file
  // names another, which a login must keep.
  const std::string kept = "http://kept.invalid";
  const Env by_flag_only = {{"VORN_BASE_URL", ""}};
  struct Case {
    std::vector<std::string> extra_args;
    Env extra;
  } cases[] = {{{}, {}}, {{"--base-url", fake.base_url()}, by_flag_only}};
  for (const auto& c : cases) {
    store(config::File{kept, "vk_old", std::nullopt});
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
      return args;
    };

    auto r = vorn(Invocation{with({"login", "--email", "a@x", "--code-stdin"}), "123\n", false, c.extra});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored(), (config::File{kept, "", fresh_session()}));

    // The key given as " vk_new \n" is stored as "vk_new".
    r = vorn(Invocation{with({"login", "--api-key", " vk_new \n"}), "", false, c.extra});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored(), (config::File{kept, "vk_new", std::nullopt}));

    r = vorn(Invocation{with({"signup", "--email", "a@x", "--code-stdin"}), "123\n", false, c.extra});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored(), (config::File{kept, "", fresh_session()}));
    EXPECT_EQ(config_text().find(fake.base_url()), std::string::npos) << config_text();
  }
}

// An empty --email and --code-stdin=false count as not given, so each case is a key import. The
// session is stored again after each case, so every case starts from the same file.
TEST_F(LoginTest, AnImportedKeyIsCheckedAsItselfAndStoredTrimmed) {
  // A stored session must not be what the identity check runs as.
  store(config::File{"", "", fresh_session()});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"login", "--api-key", " vk_new "}, "\u2713 Logged in as owner@x\n"},
      {{"login", "--api-key", "vk_new", "--email", "", "--code-stdin=false"}, "\u2713 Logged in as owner@x\n"},
      {{"login", "--api-key=vk_new", "--json"}, R"({"email":"owner@x","status":"authenticated","success":true})"
                                                "\n"},
  };
  for (const auto& c : cases) {
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(holds_no_secret(r, {"vk_new", access_}));
    auto check = last(kWhoami);
    ASSERT_TRUE(check.has_value());
    // The check must carry the new key as its bearer, not the stored session's token.
    EXPECT_EQ(check->header("Authorization"), "Bearer vk_new");
    EXPECT_EQ(stored(), (config::File{stored().base_url, "vk_new", std::nullopt}));
    store(config::File{"", "", fresh_session()});
  }
  // Three cases make one whoami each, with no start or completion.
  EXPECT_EQ(fake.requests().size(), 3u);
}

// A 401 becomes authentication_required with the server's detail as message, and a malformed owner
// becomes invalid_response. In every case the stored session is left byte for byte as it was.
TEST_F(LoginTest, AKeyThatFailsItsCheckStoresNothing) {
  store(config::File{"", "", fresh_session()});
  const std::string before = config_text();
  struct Case {
    int status;
    std::string reply;
    std::string code;
    std::string message;
  } cases[] = {
      {401, R"({"detail":"invalid API key"})", "authentication_required", "invalid API key"},
      {200, R"({"email":"owner@x"})", "invalid_response",
       "server returned invalid response: response.owner: expected object"},
      {200, R"({"owner":"owner@x"})", "invalid_response",
       "server returned invalid response: response.owner: expected object"},
      {200, R"({"owner":{"email":" "}})", "invalid_response",
       "server returned invalid response: response.owner.email: expected non-empty string"},
  };
  for (const auto& c : cases) {
    serve_whoami(c.status, c.reply);
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"login", "--api-key", "vk_bad_secret"};
      if (json) args.push_back("--json");
      auto r = vorn(args);
      EXPECT_EQ(r.status, 1) << c.reply;
      EXPECT_EQ(r.out, "");
      if (json) {
        // The JSON check looks for code and message as a substring, so other fields of the record
        // are not constrained.
        EXPECT_NE(r.err.find(R"("code":")" + c.code + R"(","error":")" + c.message + "\""), std::string::npos)
            << r.err;
      } else {
        EXPECT_EQ(r.err, "Error: " + c.message + "\n");
      }
      EXPECT_TRUE(holds_no_secret(r, {"vk_bad_secret", access_}));
    }
  }
  EXPECT_EQ(config_text(), before);
}

// Blank and whitespace-only lines each get "code is required" and a new prompt. " 42 " is trimmed
// and sent, and "later" is never consumed as a code.
TEST_F(LoginTest, OnConsolesThePromptAsksUntilACodeIsGiven) {
  // A string is no terminal, so the prompt asks line by line.
  auto r = vorn(Invocation{{"login", "--email", "a@x"}, "\n  \n 42 \nlater\n", true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "\u2713 Code sent to a@x\n"
            "Enter the code sent to a@x: code is required\n"
            "Enter the code sent to a@x: code is required\n"
            "Enter the code sent to a@x: \u2713 Logged in as a@x\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(last_body(kComplete), json::Value::map({{"email", "a@x"}, {"code", "42"}}));
  EXPECT_EQ(stored(), (config::File{stored().base_url, "", fresh_session()}));
  EXPECT_TRUE(holds_no_secret(r, {access_, "rt-secret"}));
}

// Input ending at the prompt exits 130 as an interruption, after exactly one start and no
// completion, with the stored key untouched.
TEST_F(LoginTest, AnInputThatEndsAtThePromptIsAnInterruption) {
  store(config::File{"", "vk_stored", std::nullopt});
  const std::string before = config_text();
  auto r = vorn(Invocation{{"signup", "--email", "a@x"}, "", true});
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out, "\u2713 Code sent to a@x\nEnter the code sent to a@x: ");
  EXPECT_EQ(r.err, "Error: command interrupted\n");
  EXPECT_EQ(fake.count("POST", kStart), 1u);
  EXPECT_EQ(fake.count("POST", kComplete), 0u);
  EXPECT_EQ(config_text(), before);
}

// A failing read under --code-stdin exits 2 with the reader's own message, and a context cancelled
// before the run exits 130. Neither sends a request or creates the file.
TEST_F(LoginTest, TheCodeInputFailsAsItsReadDoes) {
  {
    FailingReader in;
    io::StringWriter out, err;
    app::SystemIO sys{&in, &out, &err, false, false, false, env_};
    EXPECT_EQ(app::run(Context::background(), {"login", "--email", "a@x", "--code-stdin"}, sys), 2);
    EXPECT_EQ(err.str(), "Error: input device gone\n");
  }
  {
    // The context is cancelled before app::run is even called.
    Context ctx = Context::background().with_cancel();
    ctx.cancel();
    auto r = vorn(Invocation{{"login", "--email", "a@x", "--code-stdin"}, "123\n"}, ctx);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.err, "Error: command interrupted\n");
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(config_text(), "");
}

}  // namespace
}  // namespace vorn::command
