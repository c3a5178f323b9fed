// login with the real binary where only a real process shows it: the code prompt
// on a pseudo-terminal of its own (live and line by line), JSON mode on a
// console, and signals while the code is awaited on standard input.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "internal/config/config.hpp"
#include "platform/io/base64.hpp"
#include "platform/json/json.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

std::string fresh_token() {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             3600;
  return "x." + io::base64url_encode("{\"exp\":" + std::to_string(exp) + "}") + ".y";
}

class LoginBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.route("POST", "/api/auth/email/start",
               fake::Reply::json(200, R"({"status":"code_sent","expires_in":600})"));
    fake.route("POST", "/api/auth/email/complete",
               fake::Reply::json(200, json::write(json::Value::record({{"access_token", access},
                                                                       {"refresh_token", "rt-secret"},
                                                                       {"organization_id", "org_1"},
                                                                       {"session_id", "sess_1"}}))));
    // A credential of the other kind is there before each login.
    auto st = config::update(env(), [](config::File file) -> Result<config::File> {
      file.api_key = "vk_old";
      return file;
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
    before = config_text();
  }

  Env env() const {
    return {{"HOME", dir.path()},
            {"XDG_CONFIG_HOME", dir.path() + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"TERM", "xterm"},
            {"PATH", "/usr/bin:/bin"}};
  }

  std::string config_text() const {
    std::ifstream in(dir.path() + "/config/velkin/config.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<testing::PtyProcess> start(const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argv = {testing::vorn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::PtyOptions options;
    for (const auto& [k, v] : env()) options.env[k] = v;
    for (const auto& [k, v] : extra) options.env[k] = v;
    return std::make_unique<testing::PtyProcess>(argv, options);
  }

  // The code of the one completion request; "" when there was not exactly one.
  std::string sent_code() const {
    std::string code;
    int seen = 0;
    for (const auto& r : fake.requests()) {
      if (r.path != "/api/auth/email/complete") continue;
      ++seen;
      auto body = json::parse(r.body).value_or(json::Value());
      if (const auto* c = body.find("code"); c != nullptr && c->is_string()) code = c->as_string();
    }
    return seen == 1 ? code : "";
  }

  void expect_logged_in(const testing::PtyResult& r) {
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("\u2713 Logged in as a@x"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(access), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("rt-secret"), std::string::npos) << r.output;
    auto file = config::load(env());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->api_key, "");
    ASSERT_TRUE(file->session.has_value());
    EXPECT_EQ(file->session->access_token, access);
  }

  fake::FakeService fake;
  testing::TempDir dir;
  std::string access = fresh_token();
  std::string before;
};

TEST_F(LoginBinary, TheLivePromptRefusesABlankCodeAndCompletesWithTheNextOne) {
  auto proc = start({"login", "--email", "a@x"});
  ASSERT_TRUE(proc->wait_output("Enter the code sent to a@x", 10s)) << proc->output();
  proc->type("  \r");
  ASSERT_TRUE(proc->wait_output("code is required", 10s)) << proc->output();
  proc->type("123\r");
  auto r = proc->wait(10s);
  ASSERT_FALSE(r.timed_out) << r.output;
  expect_logged_in(r);
  EXPECT_EQ(sent_code(), "123");
  // The refused blanks stay in the field; the code sent is trimmed.
  EXPECT_NE(r.output.find("Enter the code sent to a@x   123\r\n"), std::string::npos) << r.output;
}

TEST_F(LoginBinary, LineByLineWhenAccessibleIsAskedFor) {
  auto proc = start({"signup", "--email", "a@x"}, {{"ACCESSIBLE", "1"}});
  ASSERT_TRUE(proc->wait_output("Enter the code sent to a@x: ", 10s)) << proc->output();
  proc->type("\r");
  ASSERT_TRUE(proc->wait_output("code is required\r\nEnter the code sent to a@x: ", 10s)) << proc->output();
  proc->type(" 55 \r");
  auto r = proc->wait(10s);
  ASSERT_FALSE(r.timed_out) << r.output;
  expect_logged_in(r);
  EXPECT_EQ(sent_code(), "55");
  // No live drawing: the cursor is never hidden.
  EXPECT_EQ(r.output.find("\x1b[?25l"), std::string::npos) << r.output;
}

TEST_F(LoginBinary, CtrlCAtThePromptEndsWith130AndLeavesTheFile) {
  // A key in the live prompt, the interrupt signal in the line-by-line one.
  using Extra = std::map<std::string, std::string>;
  for (const auto& extra : {Extra{}, Extra{{"ACCESSIBLE", "1"}}}) {
    auto proc = start({"login", "--email", "a@x"}, extra);
    ASSERT_TRUE(proc->wait_output("Enter the code sent to a@x", 10s)) << proc->output();
    proc->type("12\x03");
    auto r = proc->wait(10s);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 130) << r.output;
    EXPECT_NE(r.output.find("command interrupted"), std::string::npos) << r.output;
  }
  EXPECT_EQ(fake.count("POST", "/api/auth/email/complete"), 0u);
  EXPECT_EQ(config_text(), before);
}

TEST_F(LoginBinary, JsonModeOnAConsolePrintsTheCodeSentObjectAndAsksNothing) {
  auto proc = start({"login", "--email", "a@x", "--json"});
  auto r = proc->wait(10s);
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, R"({"email":"a@x","expires_in":600,)"
                      R"("next_command":"printf '%s\\n' CODE | vorn login --email 'a@x' --code-stdin",)"
                      R"("status":"code_sent","success":true})"
                      "\r\n");
  EXPECT_EQ(fake.count("POST", "/api/auth/email/complete"), 0u);
  EXPECT_EQ(config_text(), before);
}

// A pipe that stays open without a line feed must not hold the command past a
// signal.
TEST_F(LoginBinary, ASignalEndsTheWaitForTheCodeOnStandardInput) {
  std::map<std::string, std::string> env_map;
  for (const auto& [k, v] : env()) env_map[k] = v;
  for (int signo : {SIGINT, SIGTERM}) {
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    testing::BackgroundProcess child({testing::vorn_binary(), "login", "--email", "a@x", "--code-stdin"}, env_map,
                                     dir.path(), in[0]);

    // Once the first bytes are taken from the pipe, vorn waits for the rest of
    // the line with the signal trap in place.
    ASSERT_EQ(::write(in[1], "12", 2), 2);
    EXPECT_TRUE(testing::wait_pipe_drained(in[0], 10s));
    child.signal(signo);

    auto r = child.finish();
    ::close(in[0]);
    ::close(in[1]);
    EXPECT_FALSE(r.hung) << "vorn did not end after signal " << signo;
    EXPECT_EQ(r.status, 128 + signo);
    EXPECT_EQ(r.err, "Error: command interrupted\n");
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(config_text(), before);
}

}  // namespace
}  // namespace vorn
