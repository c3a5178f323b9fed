// What a person sees: the binary in a tmux pane against the demo computer,
// whose terminals are real local shells.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/demo_terminal.hpp"
#include "fake_service/fake_service.hpp"
#include "fake_service/sse.hpp"
#include "platform/json/json.hpp"
#include "support/process.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Runs the binary in panes of a private tmux server and checks the captured pane text against the
// demo computer served by service. SetUp skips the test when tmux is not at /usr/bin, and TearDown
// kills the server only once a session exists.
class TmuxPane : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    // Kept as a member so the demo terminals stay served for the whole test.
    demo = fake::serve_demo_terminal(service, {.shell = "/bin/sh"});
  }
  void TearDown() override {
    // The status is ignored because the server may already be gone.
    if (started) (void)tmux({"kill-server"});
  }

  testing::ProcessResult tmux(std::vector<std::string> args) {
    // Because the -L socket name includes the pid, concurrent test processes never share a server,
    // and -f /dev/null leaves every option and key binding at tmux's defaults.
    std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions options;
    // With TMUX_TMPDIR under the fixture's directory, the server's socket lives there too.
    options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path()}, {"TMUX_TMPDIR", dir.path()}, {"TERM", "xterm"}};
    return testing::run_process(argv, options);
  }

  // A shell line that runs vorn with these words, then reports its status and
  // keeps the pane open for the capture.
  std::string vorn_line(const std::string& words) const {
    // The words are not quoted, so the pane's shell splits and interprets them: "chat hi > file"
    // becomes a redirection. Without exec sleep the window would close when vorn exits, and
    // capture-pane could no longer read the status line.
    return "env HOME=" + dir.path() + " XDG_CONFIG_HOME=" + dir.path() + "/config VORN_BASE_URL=" +
           service.base_url() + " VORN_API_KEY=vk_demo " + testing::vorn_binary() + " " + words +
           "; echo \"[exit $?]\"; exec sleep 600";
  }

  void open(const std::string& window, const std::string& words) {
    // The first window creates the detached session t at 100x30, and each later one is added as
    // another window in it.
    auto r = started ? tmux({"new-window", "-t", "t", "-n", window, vorn_line(words)})
                     : tmux({"new-session", "-d", "-s", "t", "-n", window, "-x", "100", "-y", "30", vorn_line(words)});
    ASSERT_EQ(r.status, 0) << r.err;
    // Set only after tmux succeeded, because the ASSERT returns first on failure.
    started = true;
  }

  // capture-pane -p prints the visible pane text to standard output.
  std::string capture(const std::string& window) { return tmux({"capture-pane", "-p", "-t", "t:" + window}).out; }

  // The pane once it matches, or what it showed when the wait ran out.
  std::string wait_for(const std::string& window, const std::regex& pattern) {
    std::string pane;
    // Polls every 50 ms for up to 10 s. The failure is non-fatal, so the caller continues with the
    // last capture.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      pane = capture(window);
      if (std::regex_search(pane, pattern)) return pane;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the pane never matched; it shows:\n" << pane;
    return pane;
  }

  void keys(const std::string& window, std::vector<std::string> words) {
    // Each word is either literal text or a tmux key name, such as Enter or C-].
    std::vector<std::string> args = {"send-keys", "-t", "t:" + window};
    args.insert(args.end(), words.begin(), words.end());
    ASSERT_EQ(tmux(args).status, 0);
  }

  fake::FakeService service;
  std::unique_ptr<fake::DemoTerminal> demo;
  testing::TempDir dir;
  std::string socket = "vorn-test-" + std::to_string(::getpid());
  bool started = false;
};

TEST_F(TmuxPane, TypeDetachAndResumeWithTheOutputReplayed) {
  open("first", "enter demo");
  wait_for("first", std::regex("Ready demo"));
  // The pane shows the typed h""i, but only the shell's output reads hi, so a line holding just hi
  // proves the command ran remotely.
  keys("first", {"echo h\"\"i", "Enter"});
  wait_for("first", std::regex("(^|\n)hi\n"));
  // Ctrl-] detaches, after which the binary prints the resume hint and exits 0.
  keys("first", {"C-]"});
  const std::string pane = wait_for("first", std::regex("\\[exit 0\\]"));
  std::smatch hint;
  // Takes the terminal id from the printed resume command.
  ASSERT_TRUE(std::regex_search(pane, hint, std::regex("vorn enter demo --session (\\S+)"))) << pane;
  EXPECT_NE(pane.find("Detached terminal " + hint[1].str() + ". Resume within five minutes with:"),
            std::string::npos)
      << pane;

  // Opened in a new window, so the resumed session starts from an empty screen.
  open("second", "enter demo --session " + hint[1].str());
  wait_for("second", std::regex("Ready demo"));
  // The earlier output comes back from the service's replay.
  wait_for("second", std::regex("(^|\n)hi\n"));
  // Ending the remote shell ends the binary with status 0.
  keys("second", {"exit", "Enter"});
  wait_for("second", std::regex("\\[exit 0\\]"));
}

// Bare vorn: the account shell, into the demo computer and back.
TEST_F(TmuxPane, ShellCdIntoTheDemoAndBack) {
  // Gives the account shell an owner to show.
  service.route("GET", "/api/auth/whoami", fake::Reply::json(200, R"({"owner":{"email":"demo@example.com"}})"));
  // The terminal's settings before and after, compared by the pane's shell.
  const std::string line = "S=$(stty -g); env HOME=" + dir.path() + " XDG_CONFIG_HOME=" + dir.path() +
                           "/config VORN_BASE_URL=" + service.base_url() + " VORN_API_KEY=vk_demo " +
                           testing::vorn_binary() + "; echo \"[exit $?]\"; [ \"$S\" = \"$(stty -g)\" ] && echo "
                           "same-stty || echo stty-changed; exec sleep 600";
  // Started without open because the line records stty -g before vorn runs and compares it
  // afterwards.
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "t", "-n", "shell", "-x", "100", "-y", "30", line}).status, 0);
  started = true;
  // The pane's capture drops the prompt's trailing blank.
  wait_for("shell", std::regex("(^|\\n)vorn>"));
  keys("shell", {"cd dem", "Enter"});
  // The mistyped name gets a suggestion, and the wait ends once the suggested command line
  // appears.
  std::string pane = wait_for("shell", std::regex("  cd demo\n"));
  EXPECT_NE(pane.find("cd: no computer named \"dem\"\nDid you mean demo?\n  cd demo"), std::string::npos) << pane;

  keys("shell", {"cd demo", "Enter"});
  wait_for("shell", std::regex("Ready demo"));
  keys("shell", {"echo h\"\"i", "Enter"});
  wait_for("shell", std::regex("(^|\n)hi\n"));
  keys("shell", {"C-]"});
  wait_for("shell", std::regex("Detached terminal"));
  keys("shell", {"ls", "Enter"});
  // demo must appear on some line after the echoed ls command.
  wait_for("shell", std::regex("vorn> ls\n(.*\n)*demo"));
  keys("shell", {"exit", "Enter"});
  pane = wait_for("shell", std::regex("same-stty|stty-changed"));
  // Status 0 followed by same-stty shows that the binary left the pane's terminal settings as it
  // found them.
  EXPECT_NE(pane.find("[exit 0]\nsame-stty"), std::string::npos) << pane;
}

// A turn with reasoning, a tool and a streamed answer: each on a line of its
// own in the pane, and the answer alone in a redirected standard output.
TEST_F(TmuxPane, AChatTurnAsAPersonSeesIt) {
  // The POST handler stores the turn id it receives, and the events handler reads it; both copies
  // of each lambda share these through the shared pointers.
  auto turn = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  auto turn_json = [](const std::string& id) {
    return R"({"id":")" + id +
           R"(","source":"api","message":"hi","state":"running","attempt":1,"cancellation_requested":false,)"
           R"("attachments":[],"presented":false,"provider":"openai","model":"m1","created_at":"t"})";
  };
  service.route("POST", "/api/operator/conversations", [turn, mu, turn_json](const fake::Request& r) {
    // The reply echoes the turn_id the client sent, so the events below carry the id the client
    // expects.
    std::string id = json::member_or_null(json::parse(r.body).value(), "turn_id").as_string();
    std::lock_guard lock(*mu);
    *turn = id;
    return fake::Reply::json(
        200, R"({"conversation":{"id":"conv_1","title":"hi","pi_version":"0.1","created_at":"c","updated_at":"u"},)"
             R"("turn":)" +
                 turn_json(id) + R"(,"status_stream_cursor":1})");
  });
  service.route("GET", "/api/operator/conversations/conv_1/events", [turn, mu](const fake::Request&) {
    std::string id;
    {
      std::lock_guard lock(*mu);
      id = *turn;
    }
    auto event = [&](int n, std::string_view kind, std::string_view payload) {
      return fake::sse_event(n, kind, fake::operator_event_json(n, kind, payload, id));
    };
    fake::Reply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    // Reasoning, a tool start and end, two assistant pieces that join into "The answer", then a
    // succeeded terminal event.
    reply.chunks = {
        {event(1, "reasoning", R"({"response_index":0,"content_index":0,"text":"pondering"})")},
        {event(2, "tool_start", R"({"call_id":"c","name":"bash","status":"started"})")},
        {event(3, "tool_end",
               R"({"call_id":"c","name":"bash","status":"succeeded","display":{"title":"T","description":"","details":[]}})")},
        {event(4, "assistant", R"({"response_index":1,"content_index":0,"text":"The "})")},
        {event(5, "assistant", R"({"response_index":1,"content_index":0,"text":"answer"})")},
        {event(6, "terminal", R"({"state":"succeeded","error":"","retrying":false})")},
    };
    return reply;
  });

  open("chat", "chat hi");
  std::string pane = wait_for("chat", std::regex(R"(\[exit 0\])"));
  EXPECT_NE(pane.find("Thinking: pondering\n\u2192 bash\n\u2713 bash succeeded\nThe answer\n[exit 0]"),
            std::string::npos)
      << pane;

  const std::string saved = dir.path() + "/out.txt";
  // With standard output redirected, the pane still shows the progress lines while the answer goes
  // only to the file.
  open("saved", "chat hi > " + saved);
  pane = wait_for("saved", std::regex(R"(\[exit 0\])"));
  EXPECT_NE(pane.find("Thinking: pondering\n\u2192 bash\n\u2713 bash succeeded\n[exit 0]"), std::string::npos)
      << pane;
  std::ifstream file(saved);
  std::stringstream text;
  text << file.rdbuf();
  // The file holds the answer alone, so the progress lines did not go through standard output.
  EXPECT_EQ(text.str(), "The answer\n");
}

}  // namespace
}  // namespace vorn
