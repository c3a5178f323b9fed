// list, info and url against the fake service: in-process through the dispatch
// for the output of each mode, and with the real binary for the signal cases.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "internal/api/api.hpp"
#include "internal/app/app.hpp"
#include "platform/style/style.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status;
  std::string out, err;
};

// A record as the service sends it; `extra` is spliced in before the policy.
std::string computer(std::string_view slug, std::string_view status, std::string_view visibility,
                     std::string_view policy = R"({"mode":"open"})", std::string_view extra = "") {
  std::string text = R"({"id":"cmp_)" + std::string(slug) + R"(","slug":")" + std::string(slug) + R"(","status":")" +
                     std::string(status) + R"(","created_at":"2025-01-01T00:00:00Z","visibility":")" +
                     std::string(visibility) + "\",";
  if (!extra.empty()) text += std::string(extra) + ",";
  return text + R"("network_policy":)" + std::string(policy) + "}";
}

std::string computers(const std::vector<std::string>& records) {
  std::string text = R"({"computers":[)";
  for (std::size_t i = 0; i < records.size(); ++i) text += (i > 0 ? "," : "") + records[i];
  return text + "]}";
}

class Computers : public ::testing::Test {
 protected:
  Env env() const {
    return {{"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.path() + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_test"}};
  }

  Outcome vorn(std::vector<std::string> args, bool console = false, Env extra = {},
               const Context& ctx = Context::background()) {
    io::StringReader in("");
    io::StringWriter out, err;
    Env e = env();
    for (auto& [k, v] : extra) e[k] = v;
    app::SystemIO sys{&in, &out, &err, console, console, console, e};
    int status = app::run(ctx, args, sys);
    return {status, out.str(), err.str()};
  }

  fake::FakeService fake;
  testing::TempDir home;
};

TEST_F(Computers, ListPrintsTheTableSummaryAndHints) {
  fake.route("GET", "/api/computers",
             fake::Reply::json(200, computers({computer("alpha", "running", "public", R"({"mode":"open"})",
                                                        R"("auto_delete_at":"2025-01-31T09:05:00+01:00")"),
                                               computer("beta", "cold", "private",
                                                        R"({"mode":"allowlist","allowed_hosts":["a.example"]})")})));
  auto r = vorn({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "NAME    STATE     ACCESS    NETWORK     DELETES                \n"
            "alpha   running   public    open        2025-01-31 08:05 UTC   \n"
            "beta    cold      private   allowlist                          \n"
            "\n"
            "connections  unavailable \u00b7 run vorn connections\n"
            "\n"
            "Next  cd alpha \u00b7 wake beta \u00b7 mkdir <name>\n");
  ASSERT_EQ(fake.count("GET", "/api/computers"), 1u);  // the summary's own requests follow it
  EXPECT_EQ(fake.requests()[0].header("Authorization").value_or(""), "Bearer vk_test");
  EXPECT_EQ(fake.requests()[0].body, "");
}

TEST_F(Computers, ListJsonPassesRecordsThroughAsSent) {
  fake.route("GET", "/api/computers",
             fake::Reply::json(200, computers({computer("box", "running", " public ", R"({"mode":" open ","x":1})",
                                                        R"("disk":9007199254740993,"recovery":{"token":"tok",)"
                                                        R"("checkpoint_generation":"7","checkpoint_at":"a",)"
                                                        R"("last_running_at":"b","reason":"c",)"
                                                        R"("possible_side_effects":true})")})));
  auto r = vorn({"list", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"computers":[{"created_at":"2025-01-01T00:00:00Z","disk":9007199254740993,"id":"cmp_box",)"
            R"("network_policy":{"allowed_hosts":[],"mode":" open ","x":1},"recovery":{"checkpoint_at":"a",)"
            R"("checkpoint_generation":"7","last_running_at":"b","possible_side_effects":true,"reason":"c",)"
            R"("token":"tok"},"slug":"box","status":"running","visibility":" public "}],"success":true})"
            "\n");
  EXPECT_EQ(fake.requests().size(), 1u);  // no connection summary in JSON mode
}

TEST_F(Computers, AnEmptyAccount) {
  fake.route("GET", "/api/computers", fake::Reply::json(200, R"({"computers":[]})"));
  auto r = vorn({"ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "No computers yet.\n\nconnections  unavailable \u00b7 run vorn connections\n\nNext  mkdir <name>\n");
  // An empty --watch is no watch at all.
  EXPECT_EQ(vorn({"list", "--watch="}).out, r.out);
}

TEST_F(Computers, WidthAndColourFollowTheOutput) {
  std::string long_name(70, 'n');
  fake.route("GET", "/api/computers", fake::Reply::json(200, computers({computer(long_name, "running", "public")})));
  const std::string narrow = long_name + "  running\n  public \u00b7 open\n";

  // Redirected: 80 columns, so the wide table does not fit; and no colour.
  auto redirected = vorn({"list"});
  EXPECT_EQ(redirected.status, 0);
  EXPECT_TRUE(redirected.out.starts_with(narrow)) << redirected.out;
  EXPECT_EQ(redirected.out.find('\x1b'), std::string::npos);

  // A console whose width cannot be read is 80 wide too, and coloured.
  auto console = vorn({"list"}, true);
  EXPECT_NE(console.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(style::strip(console.out), redirected.out);

  for (Env no_color : {Env{{"NO_COLOR", ""}}, Env{{"TERM", "dumb"}}}) {
    auto plain = vorn({"list"}, true, no_color);
    EXPECT_EQ(plain.out, redirected.out);
  }
}

TEST_F(Computers, InfoShowsOneComputer) {
  std::string record = computer("box", "running", "public", R"({"mode":"none"})",
                                R"("public_url":"https://box.example","email_address":"box@mail.example",)"
                                R"("auto_delete_at":"soon\u001b[2J","power_state":null)");
  fake.route("GET", "/api/computers/box", fake::Reply::json(200, record));
  auto r = vorn({"info", " box "});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "box  running  public\nID: cmp_box\nURL: https://box.example\nEmail: box@mail.example\n"
            "Network: none\nDeletes: soon\\x1b[2J\n");

  auto j = vorn({"show", "box", "--json"});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.out,
            R"({"computer":{"auto_delete_at":"soon\u001b[2J","created_at":"2025-01-01T00:00:00Z",)"
            R"("email_address":"box@mail.example","id":"cmp_box","network_policy":{"allowed_hosts":[],"mode":"none"},)"
            R"("power_state":null,"public_url":"https://box.example","slug":"box","status":"running",)"
            R"("visibility":"public"},"success":true})"
            "\n");

  fake.route("GET", "/api/computers/cold", fake::Reply::json(200, computer("cold", "cold", "private")));
  EXPECT_EQ(vorn({"stat", "cold"}).out, "cold  cold  private\nID: cmp_cold\nNetwork: open\n");
}

TEST_F(Computers, TheComputerIsOnePathSegment) {
  fake.route("GET", "/api/computers/*", fake::Reply::json(200, computer("a", "running", "public")));
  EXPECT_EQ(vorn({"info", "a b/c?d"}).status, 0);
  EXPECT_EQ(vorn({"url", "x#y"}).out, "a is not published\n");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/computers/a%20b%2Fc%3Fd");
  EXPECT_EQ(requests[1].target, "/api/computers/x%23y/network");
}

TEST_F(Computers, UrlOfPublishedAndUnpublishedComputers) {
  fake.route("GET", "/api/computers/web/network",
             fake::Reply::json(200, R"({"id":"cmp_web","slug":"web","status":"running","visibility":"public",)"
                                    R"("public_url":"https://web.example","published_port":8080,"startup_port":3000,)"
                                    R"("network_policy":{"mode":"open"},"other":true})"));
  fake.route("GET", "/api/computers/box/network",
             fake::Reply::json(200, R"({"id":"cmp_box","slug":" box ","status":"cold","visibility":"private",)"
                                    R"("network_policy":{"mode":"none"}})"));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"url", "web"}, "https://web.example\n"},
      {{"url", "web", "--json"},
       R"({"id":"cmp_web","public_url":"https://web.example","published_port":8080,"slug":"web","success":true,)"
       R"("visibility":"public"})"
       "\n"},
      {{"url", "box"}, "box is not published\n"},
      {{"url", "box", "--json"},
       R"({"id":"cmp_box","public_url":"","published_port":null,"slug":" box ","success":true,"visibility":"private"})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Computers, FailuresBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"info"}, "Error: computer is required\n"},
      {{"url", "  "}, "Error: computer is required\n"},
      {{"info", ".."}, "Error: invalid computer \"..\": \".\" and \"..\" are not names\n"},
      {{"url", "."}, "Error: invalid computer \".\": \".\" and \"..\" are not names\n"},
      {{"list", "--watch", "5"}, "Error: --watch requires --json\n"},
      {{"list", "-w", "0.5", "--json"},
       R"({"success":false,"code":"invalid_arguments","error":"--watch interval must be between 1 and 2147483 seconds"})"
       "\n"},
      {{"list", "--watch=abc"}, "Error: --watch interval must be between 1 and 2147483 seconds\n"},
      {{"list", "--watch=NaN", "--json"},
       R"({"success":false,"code":"invalid_arguments","error":"--watch interval must be between 1 and 2147483 seconds"})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(vorn({"info", "a", "b"}).status, 2);
  EXPECT_EQ(vorn({"list", "x"}).status, 2);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Computers, ServiceErrorsAndMalformedReplies) {
  fake.route("GET", "/api/computers", fake::Reply::json(200, computers({computer("ok", "running", "public"),
                                                                        R"({"id":"x","slug":"bad"})"})));
  fake.route("GET", "/api/computers/half", fake::Reply::json(200, R"({"id":"cmp","slug":"half","status":"cold"})"));
  fake.route("GET", "/api/computers/box/network",
             fake::Reply::json(200, R"({"id":"cmp_box","slug":"box","status":"cold","visibility":"public",)"
                                    R"("published_port":70000,"network_policy":{"mode":"open"}})"));
  fake.route("GET", "/api/computers/str/network",
             fake::Reply::json(200, R"({"id":"cmp_str","slug":"str","status":"cold","visibility":"public",)"
                                    R"("startup_port":"80","network_policy":{"mode":"open"}})"));
  const std::string p = "server returned invalid response: ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"info", "missing"}, 1, "Error: not found\n"},
      {{"info", "missing", "--json"}, 1,
       R"({"success":false,"code":"api_error","error":"not found","status_code":404})"
       "\n"},
      {{"url", "missing"}, 1, "Error: not found\n"},
      {{"list"}, 1, "Error: " + p + "response.computers[1].status: expected non-empty string\n"},
      {{"list", "--json"}, 1,
       R"({"success":false,"code":"invalid_response","error":")" + p +
           R"(response.computers[1].status: expected non-empty string"})"
           "\n"},
      {{"info", "half"}, 1, "Error: " + p + "response.computer.created_at: expected non-empty string\n"},
      {{"url", "box"}, 1, "Error: " + p + "response.network.published_port\n"},
      {{"url", "str"}, 1, "Error: " + p + "response.network.startup_port\n"},
  };
  for (const auto& c : cases) {
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Computers, WatchFailureAfterASnapshotEndsTheStream) {
  std::atomic<int> calls{0};
  fake.route("GET", "/api/computers", [&calls](const fake::Request&) {
    return ++calls == 1 ? fake::Reply::json(200, R"({"computers":[]})") : fake::Reply::json(200, R"({"computers":{}})");
  });
  auto r = vorn({"list", "--watch", "1", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\"type\":\"snapshot\",\"computers\":[]}\n"
            R"({"type":"error","success":false,"code":"invalid_response",)"
            R"("error":"server returned invalid response: response.computers: expected array"})"
            "\n");
}

TEST_F(Computers, WatchFailureBeforeTheFirstSnapshotIsAnOrdinaryFailure) {
  auto r = vorn({"list", "--watch", "1", "--json"});  // no route: 404
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, R"({"success":false,"code":"api_error","error":"not found","status_code":404})"
                   "\n");
}

TEST_F(Computers, WatchCancelledDuringItsFirstRequest) {
  fake::Reply held;
  held.hold_open = true;
  fake.route("GET", "/api/computers", held);
  Context ctx = Context::background().with_cancel();
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{std::chrono::steady_clock::time_point::max()};
  std::thread canceller([&] {
    if (!fake.wait_for("GET", "/api/computers", 5s)) return;
    cancelled_at = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  auto r = vorn({"list", "--watch", "2", "--json"}, false, {}, ctx);
  auto ended = std::chrono::steady_clock::now();
  canceller.join();
  // Ended by the cancel, before the request's own deadline could have ended it.
  EXPECT_LT(ended - cancelled_at.load(), api::request_timeout("GET", "/api/computers"));
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})"
                   "\n");
}

// The real binary, sent a signal while it waits.
class Signals : public ::testing::Test {
 protected:
  std::unique_ptr<testing::BackgroundProcess> spawn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing::vorn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<testing::BackgroundProcess>(
        argv,
        std::map<std::string, std::string>{{"HOME", dir.path()},
                                           {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                           {"VORN_BASE_URL", fake.base_url()},
                                           {"VORN_API_KEY", "vk_test"},
                                           {"PATH", "/usr/bin:/bin"}},
        dir.path());
  }

  fake::FakeService fake;
  testing::TempDir dir;
};

TEST_F(Signals, AListWaitingOnTheServiceEndsWithTheSignalsStatus) {
  fake::Reply held;
  held.hold_open = true;
  fake.route("GET", "/api/computers", held);
  struct Case {
    std::vector<std::string> args;
    int signal;
    int status;
  } cases[] = {
      {{"list"}, SIGINT, 130},
      {{"list"}, SIGTERM, 143},
      {{"list", "--json"}, SIGINT, 130},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto child = spawn(c.args);
    // Wait for this child's own request, not an earlier one.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (fake.count("GET", "/api/computers") <= seen && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ++seen;
    child->signal(c.signal);
    auto r = child->finish();
    EXPECT_FALSE(r.hung) << "vorn did not end after the signal";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status) << c.signal << " " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Signals, AnInterruptedWatchEndsWithTheInterruptedFrame) {
  fake.route("GET", "/api/computers", fake::Reply::json(200, computers({computer("box", "running", "public")})));
  auto child = spawn({"list", "--watch", "2", "--json"});
  // The signal comes while the watch waits for its next round.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (child->out().find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  child->signal(SIGINT);
  auto r = child->finish();
  EXPECT_FALSE(r.hung) << "vorn did not end after the signal";
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            R"({"type":"snapshot","computers":[{"created_at":"2025-01-01T00:00:00Z","id":"cmp_box",)"
            R"("network_policy":{"allowed_hosts":[],"mode":"open"},"slug":"box","status":"running",)"
            R"("visibility":"public"}]})"
            "\n"
            R"({"type":"error","success":false,"code":"interrupted","error":"command interrupted"})"
            "\n");
  EXPECT_EQ(fake.count("GET", "/api/computers"), 1u);
}

// The share question open on a real console when the termination signal comes:
// the command ends as interrupted, and the console is as it was before.
TEST_F(Signals, TerminatingTheShareQuestion) {
  testing::PtyOptions options;
  options.env = {{"HOME", dir.path()},           {"XDG_CONFIG_HOME", dir.path() + "/config"},
                 {"VORN_BASE_URL", fake.base_url()}, {"VORN_API_KEY", "vk_test"},
                 {"TERM", "xterm"},                {"PATH", "/usr/bin:/bin"}};
  testing::PtyProcess proc({testing::vorn_binary(), "share", "box"}, options);
  const termios before = proc.initial_attributes();
  ASSERT_TRUE(proc.wait_output("How should box be reachable?", 10s)) << proc.output();
  proc.signal(SIGTERM);
  auto r = proc.wait(10s);
  EXPECT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 143) << r.output;
  EXPECT_NE(r.output.find("Error: command interrupted"), std::string::npos) << r.output;
  EXPECT_EQ(r.attributes.c_iflag, before.c_iflag);
  EXPECT_EQ(r.attributes.c_oflag, before.c_oflag);
  EXPECT_EQ(r.attributes.c_lflag, before.c_lflag);
  EXPECT_TRUE(std::equal(std::begin(before.c_cc), std::end(before.c_cc), std::begin(r.attributes.c_cc)));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vorn
