/*
 * Tests the terminal and enter commands at two levels. EntryTest builds a small root with two
 * global flags and a recording runner, to check the order of argument checks, the TerminalOptions
 * handed over, the banner, and how the session result ends the command. ExecutionTest and
 * TerminalSessionsTest run the real dispatch against a fake service for redirected streams,
 * listing and ending. Plain tests cover decode_terminal_info, terminal_info_json and
 * terminal_state directly. session_element is the fully populated baseline that each of their
 * cases alters.
 */
#include "internal/command/terminal/terminal_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/computer/computers.hpp"
#include "internal/command/exec/execution_test_fixture.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {
namespace {

using testing::ExecutionTest;

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// Only slug and status vary, so one computer can be routed both by its slug and by the id cmp_1.
std::string computer_reply(std::string_view slug, std::string_view status) {
  return R"({"id":"cmp_1","slug":")" + std::string(slug) + R"(","status":")" + std::string(status) +
         R"(","created_at":"2025-01-01T00:00:00Z","visibility":"private","network_policy":{"mode":"open"}})";
}

// Each line is followed by a line feed, the form the banner takes on the output stream.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The session of a typical listing, every field set; tests change one member.
json::Value session_element() {
  // expires_at carries a +02:00 offset so the listing's UTC conversion shows. signal and ended_at
  // are null and exit_code is absent; they decode as empty strings and nullopt.
  return parsed(R"({"id":"t1","pid":42,"started_at":"2025-01-31T09:00:00Z","cols":80,"rows":24,
                    "command":"htop","cwd":"/home/velkin","running":true,"attached":false,
                    "expires_at":"2025-01-31T11:05:00+02:00","signal":null,"ended_at":null,
                    "bytes_written":1000,"bytes_dropped":0,"next_id":7})");
}

// enter and terminal built with a recording session runner, on a small root with
// the two global flags, the streams flagged as consoles unless a case says not.
class EntryTest : public ExecutionTest {
 protected:
  // The command's status, its standard output, and the options of every runner call, in call
  // order.
  struct Entry {
    Status status;
    std::string out;
    std::vector<TerminalOptions> sessions;
  };

  // NO_COLOR is set by default, even though empty, so the banner is plain unless a case passes an
  // env without it.
  Entry enter(const std::vector<std::string>& args, bool input_tty = true, bool output_tty = true,
              Env extra_env = {{"NO_COLOR", ""}}) {
    io::StringReader in("");
    io::StringWriter out, err;
    Env env{{"HOME", home_},
            {"XDG_CONFIG_HOME", home_ + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_test"}};
    env.insert(extra_env.begin(), extra_env.end());
    Dependencies deps{&in, &out, &err, input_tty, output_tty, true, env};
    std::vector<TerminalOptions> seen;
    // Records each call and answers with session_result; seen lives only for this call.
    TerminalSessionRunner runner = [&](const Context&, const api::Client&, const Dependencies&,
                                       TerminalOptions options) -> Result<int> {
      seen.push_back(options);
      return session_result;
    };
    // A fresh root per call, so no flag state carries over between cases.
    cli::Command root("vorn");
    root.set_streams(&in, &out, &err);
    root.persistent_flags().add_bool("json", 0, false, "");
    root.persistent_flags().add_string("base-url", 0, "", "");
    root.add(terminal_command(deps, runner));
    root.add(enter_command(deps, runner));
    // The arguments start at the subcommand name, without the program name.
    Status status = root.execute(Context::background(), args);
    return {status, out.str(), seen};
  }

  // 0 means the session ended cleanly; tests set a status or a failure before calling enter.
  Result<int> session_result = 0;
};

// Every case fails with exit status 2 before the runner is called and before anything is printed.
// After the loop, no request at all has reached the fake.
TEST_F(EntryTest, ChecksRunInOrderBeforeAnyRequest) {
  const std::string json_hint = "enter requires an interactive terminal; use vorn exec --json for automation";
  const std::string no_console = "enter requires an interactive terminal";
  struct Case {
    std::vector<std::string> args;
    bool input_tty, output_tty;
    std::string code, message;
  } cases[] = {
      // --json wins over a missing console and a missing computer.
      {{"enter", "--json"}, false, false, "interactive_required", json_hint},
      {{"enter", "box", "--json"}, true, true, "interactive_required", json_hint},
      {{"terminal", "box", "--json"}, true, true, "interactive_required", json_hint},
      // A console is needed on both ends, before the computer is looked at.
      {{"enter"}, true, false, "interactive_required", no_console},
      {{"enter", "box"}, false, true, "interactive_required", no_console},
      {{"terminal", "box"}, true, false, "interactive_required", no_console},
      {{"enter"}, true, true, "invalid_arguments", "computer is required"},
      {{"enter", " \t"}, true, true, "invalid_arguments", "computer is required"},
      {{"terminal"}, true, true, "invalid_arguments", "computer is required"},
      // The computer comes before the session id.
      {{"enter", "--session", " "}, true, true, "invalid_arguments", "computer is required"},
      {{"enter", "--session", "", "box"}, true, true, "invalid_arguments", "session id must not be empty"},
      {{"enter", "--session= ", "box"}, true, true, "invalid_arguments", "session id must not be empty"},
      {{"enter", "--session", "abc", "box", "--", "htop"},
       true,
       true,
       "invalid_arguments",
       "a command cannot be supplied when resuming a terminal session"},
      {{"enter", "--session", "abc", "box", "htop"},
       true,
       true,
       "invalid_arguments",
       "a command cannot be supplied when resuming a terminal session"},
      {{"enter", "box", "htop", "5"}, true, true, "invalid_arguments", "command arguments must follow --"},
      {{"enter", "box", "x", "--", "htop"}, true, true, "invalid_arguments", "command arguments must follow --"},
      {{"enter", "--", "box", "htop"}, true, true, "invalid_arguments", "command arguments must follow --"},
      // The id ends up in request paths.
      {{"enter", "--session", "..", "box"},
       true,
       true,
       "invalid_arguments",
       R"(invalid terminal session "..": "." and ".." are not names)"},
  };
  for (const auto& c : cases) {
    auto entry = enter(c.args, c.input_tty, c.output_tty);
    ASSERT_FALSE(entry.status) << c.message;
    // command_error gives the output::Error the binary would print, so code, message and status
    // are read from it.
    vorn::Error normalised = command_error(entry.status.error());
    const auto* err = normalised.find<output::Error>();
    ASSERT_NE(err, nullptr) << c.message;
    EXPECT_EQ(err->message, c.message);
    EXPECT_EQ(err->code, c.code) << c.message;
    EXPECT_EQ(err->exit_code, 2) << c.message;
    EXPECT_TRUE(entry.sessions.empty()) << c.message;
    EXPECT_EQ(entry.out, "") << c.message;
  }
  EXPECT_TRUE(fake.requests().empty());
}

// Both routes answer with slug box, but box is running and cmp_1 is cold. Entering by id therefore
// shows the waking label, with the slug in the options.
TEST_F(EntryTest, SessionRunsUnderTheSlugWithItsLabel) {
  fake.route("GET", "/api/computers/box", fake::Reply::json(200, computer_reply("box", "running")));
  fake.route("GET", "/api/computers/cmp_1", fake::Reply::json(200, computer_reply("box", "cold")));
  struct Case {
    std::vector<std::string> args;
    std::string session, command, progress;
  } cases[] = {
      {{"enter", "box"}, "", "", "Opening box"},
      {{"terminal", " box "}, "", "", "Opening box"},
      // Entered by id, a cold computer is woken and named by its slug.
      {{"open", "cmp_1"}, "", "", "Waking box"},
      // Resuming wins over waking; the id goes on as typed.
      {{"connect", "--session", "abc", "cmp_1"}, "abc", "", "Resuming terminal abc"},
      {{"enter", "--session", " abc", "box", "--"}, " abc", "", "Resuming terminal  abc"},
      {{"enter", "box", "--", "htop", "-d", "5"}, "", "htop -d 5", "Opening box"},
      {{"enter", "box", "--", "echo", "it's", "a b"}, "", "echo 'it'\"'\"'s' 'a b'", "Opening box"},
      {{"enter", "box", "--"}, "", "", "Opening box"},
  };
  for (const auto& c : cases) {
    auto entry = enter(c.args);
    EXPECT_TRUE(entry.status) << c.progress << ": " << entry.status.error().text();
    ASSERT_EQ(entry.sessions.size(), 1u) << c.progress;
    // Every case hands the runner the slug box, never the typed name or id, and no remote_output.
    const TerminalOptions& options = entry.sessions[0];
    EXPECT_EQ(options.computer, "box");
    EXPECT_EQ(options.session_id, c.session);
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(options.progress, c.progress);
    EXPECT_EQ(options.remote_output, nullptr);
  }
}

// The banner is exactly computer_entry_lines joined: the name and status line, then a blank line.
// Colour follows NO_COLOR and TERM.
TEST_F(EntryTest, BannerComesFirstAndFollowsTheColourRule) {
  const std::string reply = computer_reply("box", "running");
  fake.route("GET", "/api/computers/box", fake::Reply::json(200, reply));
  auto record = normalize_computer(parsed(reply), "response.computer").value();

  auto plain = enter({"enter", "box"});
  ASSERT_TRUE(plain.status);
  EXPECT_EQ(plain.out, joined(computer_entry_lines(record, false).value()));
  EXPECT_TRUE(plain.out.starts_with("box \u00b7 running\n\n")) << plain.out;

  // No NO_COLOR here, so colour is on and the text differs from the plain banner.
  auto coloured = enter({"enter", "box"}, true, true, {});
  ASSERT_TRUE(coloured.status);
  EXPECT_EQ(coloured.out, joined(computer_entry_lines(record, true).value()));
  EXPECT_NE(coloured.out, plain.out);

  // This env replaces the default, so NO_COLOR is absent, and TERM=dumb alone turns colour off.
  auto dumb = enter({"enter", "box"}, true, true, {{"TERM", "dumb"}});
  EXPECT_EQ(dumb.out, plain.out);
}

// The runner's result decides the end. 0 succeeds, 3 becomes an ExitError with status 3, and a
// failure comes back with its own code and text.
TEST_F(EntryTest, TheSessionStatusEndsTheCommand) {
  fake.route("GET", "/api/computers/box", fake::Reply::json(200, computer_reply("box", "running")));

  session_result = 0;
  EXPECT_TRUE(enter({"enter", "box"}).status);

  session_result = 3;
  auto exited = enter({"enter", "box"});
  ASSERT_FALSE(exited.status);
  const auto* exit = exited.status.error().find<output::ExitError>();
  ASSERT_NE(exit, nullptr) << exited.status.error().text();
  EXPECT_EQ(exit->status, 3);

  session_result = fail(output::make_error("terminal session was taken over", "conflict", 1));
  auto failed = enter({"enter", "box"});
  ASSERT_FALSE(failed.status);
  const auto* err = failed.status.error().find<output::Error>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message, "terminal session was taken over");
  EXPECT_EQ(err->code, "conflict");
}

// get_computer fails on the 404, so neither the banner nor the runner runs, and the service code
// and HTTP status stay on the error.
TEST_F(EntryTest, AnUnknownComputerOpensNothing) {
  fake.route("GET", "/api/computers/gone",
             fake::Reply::json(404, R"({"detail":"computer not found","code":"not_found"})"));
  auto entry = enter({"enter", "gone"});
  ASSERT_FALSE(entry.status);
  const auto* err = entry.status.error().find<output::Error>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, "not_found");
  EXPECT_EQ(err->status_code, 404);
  EXPECT_TRUE(entry.sessions.empty());
  EXPECT_EQ(entry.out, "");
}

// Through the dispatch, as the binary runs it: redirected streams.
TEST_F(ExecutionTest, EnterRefusesRedirectedStreamsBeforeContactingTheService) {
  auto r = vorn({"enter", "box"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: enter requires an interactive terminal\n");

  r = vorn({"connect", "box", "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, R"({"success":false,"code":"interactive_required",)"
                   R"("error":"enter requires an interactive terminal; use vorn exec --json for automation"})"
                   "\n");
  EXPECT_TRUE(fake.requests().empty());
}

// terminal and enter come last among the computer commands, after delete, network and switch.
TEST(ComputerCommands, TerminalThenEnterFollowDelete) {
  Dependencies deps;
  std::vector<std::string> names;
  for (const auto& cmd : computer_commands(deps)) names.push_back(cmd->name());
  auto deleted = std::find(names.begin(), names.end(), "delete");
  ASSERT_NE(deleted, names.end());
  EXPECT_EQ(std::vector<std::string>(deleted, names.end()), (std::vector<std::string>{"delete", "network", "switch", "terminal", "enter"}));
}

// In the first part, null signal and ended_at and an absent exit_code leave signal, endedAt and
// exitCode out of the JSON. In the second, the id is trimmed, a null cwd is dropped, and an exit
// code of 0 is still written.
TEST(DecodeTerminalInfo, ReadsEveryField) {
  auto info = decode_terminal_info(session_element(), 0);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->id, "t1");
  EXPECT_EQ(info->pid, 42);
  EXPECT_EQ(info->cols, 80);
  EXPECT_EQ(info->rows, 24);
  EXPECT_EQ(info->command, "htop");
  EXPECT_EQ(info->cwd, "/home/velkin");
  EXPECT_TRUE(info->running);
  EXPECT_FALSE(info->attached);
  EXPECT_EQ(info->expires_at, "2025-01-31T11:05:00+02:00");
  EXPECT_EQ(info->exit_code, std::nullopt);
  EXPECT_EQ(info->signal, "");
  EXPECT_EQ(info->ended_at, "");
  EXPECT_EQ(info->bytes_written, 1000);
  EXPECT_EQ(info->next_id, 7);
  EXPECT_EQ(json::write(terminal_info_json(*info)),
            R"({"id":"t1","pid":42,"startedAt":"2025-01-31T09:00:00Z","cols":80,"rows":24,"command":"htop",)"
            R"("cwd":"/home/velkin","running":true,"attached":false,"expiresAt":"2025-01-31T11:05:00+02:00",)"
            R"("bytesWritten":1000,"bytesDropped":0,"nextId":7})");

  json::Value ended = session_element();
  ended.set("id", "  t2 ");
  ended.set("command", "");
  ended.set("cwd", json::Value());
  ended.set("running", false);
  ended.set("expires_at", "");
  ended.set("exit_code", 0);
  ended.set("signal", "SIGHUP");
  ended.set("ended_at", "2025-01-31T10:00:00Z");
  info = decode_terminal_info(ended, 0);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->id, "t2");
  EXPECT_EQ(info->exit_code, std::optional<std::int64_t>(0));
  EXPECT_EQ(json::write(terminal_info_json(*info)),
            R"({"id":"t2","pid":42,"startedAt":"2025-01-31T09:00:00Z","cols":80,"rows":24,"command":"",)"
            R"("running":false,"attached":false,"exitCode":0,"signal":"SIGHUP","endedAt":"2025-01-31T10:00:00Z",)"
            R"("bytesWritten":1000,"bytesDropped":0,"nextId":7})");
}

// Each case alters session_element and decodes it as element 2. The whole message must match, and
// every failure carries code invalid_response.
TEST(DecodeTerminalInfo, TheFirstBadFieldIsNamed) {
  const std::string prefix = "server returned invalid response: response.sessions[2]";
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // nullopt: removed
    std::string message;                                                      // after the prefix
  } cases[] = {
      {{{"id", std::nullopt}}, ".id: expected non-empty string"},
      {{{"id", R"(" ")"}}, ".id: expected non-empty string"},
      {{{"pid", "1.5"}}, ".pid"},
      {{{"started_at", "7"}}, ".started_at: expected non-empty string"},
      {{{"cols", R"("80")"}}, ".cols: expected number"},
      {{{"command", std::nullopt}}, ".command"},
      {{{"cwd", "5"}}, ".cwd"},
      {{{"running", R"("yes")"}}, ".running"},
      {{{"attached", "null"}}, ".attached"},
      {{{"expires_at", "false"}}, ".expires_at"},
      {{{"bytes_dropped", std::nullopt}}, ".bytes_dropped: expected number"},
      {{{"next_id", "2.5"}}, ".next_id"},
      // A present exit code must be a number.
      {{{"exit_code", "null"}}, ".exit_code: expected number"},
      {{{"exit_code", R"("0")"}}, ".exit_code: expected number"},
      // Table order decides which of two bad fields is named; exit_code comes last.
      {{{"running", "1"}, {"id", "3"}}, ".id: expected non-empty string"},
      {{{"exit_code", "null"}, {"next_id", "null"}}, ".next_id: expected number"},
  };
  for (const auto& c : cases) {
    json::Value element = session_element();
    for (const auto& [key, value] : c.changes) {
      if (value) {
        element.set(key, parsed(*value));
      } else {
        element.erase(key);
      }
    }
    auto info = decode_terminal_info(element, 2);
    ASSERT_FALSE(info.has_value()) << c.message;
    EXPECT_EQ(info.error().text(), prefix + c.message);
    const auto* err = info.error().find<api::Error>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, "invalid_response");
  }
  // A value that is not an object fails before any field is looked at.
  auto not_object = decode_terminal_info(json::Value("t1"), 2);
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().text(), prefix + ": expected object");
}

// Precedence from the top: running and attached, running with an expiry, running without one, an
// exit code with an optional signal, a signal alone, then ended. The expiry 11:05 at +02:00 shows
// as 09:05 UTC, and an expiry on a session that is not running is ignored.
TEST(TerminalState, FromRunningAttachedToEnded) {
  struct Case {
    bool running, attached;
    std::string expires_at;
    std::optional<std::int64_t> exit_code;
    std::string signal;
    std::string state;
  } cases[] = {
      {true, true, "2025-01-31T09:05:00Z", std::nullopt, "", "attached"},
      {true, false, "2025-01-31T11:05:00+02:00", std::nullopt, "", "detached until 2025-01-31 09:05 UTC"},
      {true, false, "", std::nullopt, "", "detached"},
      {false, false, "", 0, "SIGHUP", "exited 0 (SIGHUP)"},
      {false, false, "", 137, "", "exited 137"},
      {false, true, "", std::nullopt, "SIGKILL", "signal SIGKILL"},
      {false, false, "2025-01-31T09:05:00Z", std::nullopt, "", "ended"},
  };
  for (const auto& c : cases) {
    TerminalInfo info;
    info.running = c.running;
    info.attached = c.attached;
    info.expires_at = c.expires_at;
    info.exit_code = c.exit_code;
    info.signal = c.signal;
    EXPECT_EQ(terminal_state(info), c.state);
  }
}

class TerminalSessionsTest : public ExecutionTest {
 protected:
  // Wraps the elements into the sessions member and routes the list path for box.
  void reply_sessions(const std::vector<json::Value>& sessions) {
    json::Value body = json::Value::map({{"sessions", json::Value::array(sessions)}});
    fake.route("GET", "/api/computers/box/terminals", fake::Reply::json(200, json::write(body)));
  }
};

// t1 is detached, with its expiry converted to UTC. t2 has no command, so its line ends at the
// state. t3's escape byte is shown as the text \x1b in human output.
TEST_F(TerminalSessionsTest, ListShowsOneLinePerSession) {
  json::Value exited = session_element();
  exited.set("id", "t2");
  exited.set("running", false);
  exited.set("command", "");
  exited.set("exit_code", 0);
  exited.set("signal", "SIGHUP");
  json::Value hostile = session_element();
  hostile.set("id", "t3");
  hostile.set("attached", true);
  hostile.set("command", "vim \x1b[2J");
  reply_sessions({session_element(), exited, hostile});

  auto r = vorn({"terminal", "list", "box"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "t1  detached until 2025-01-31 09:05 UTC  htop\n"
            "t2  exited 0 (SIGHUP)\n"
            "t3  attached  vim \\x1b[2J\n");
  // The listing costs exactly one GET.
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/computers/box/terminals");

  // Sessions keep their fixed key order inside the sorted envelope.
  r = vorn({"terminal", "list", "box", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"sessions":[{"id":"t1",)")) << r.out;
  EXPECT_TRUE(r.out.ends_with("}],\"success\":true}\n")) << r.out;
  // t2 keeps cwd and expiresAt from the baseline and gains exitCode and signal, but gets no
  // endedAt because ended_at stays null.
  EXPECT_THAT(r.out,
              ::testing::HasSubstr(
                  R"(},{"id":"t2","pid":42,"startedAt":"2025-01-31T09:00:00Z","cols":80,"rows":24,"command":"",)"
                  R"("cwd":"/home/velkin","running":false,"attached":false,"expiresAt":"2025-01-31T11:05:00+02:00",)"
                  R"("exitCode":0,"signal":"SIGHUP","bytesWritten":1000,"bytesDropped":0,"nextId":7},{"id":"t3",)"));
}

// An empty array gives a sentence in human mode and an empty sessions array in JSON, both with
// status 0.
TEST_F(TerminalSessionsTest, AnEmptyListSaysSo) {
  reply_sessions({});
  auto r = vorn({"terminal", "list", "box"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No terminal sessions on box.\n");
  r = vorn({"terminal", "list", "box", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"sessions":[],"success":true})"
                   "\n");
}

// Each case ends with status 1 and an empty standard output. A bad third element is reported even
// though two good ones came first, and a null exit_code is refused.
TEST_F(TerminalSessionsTest, AMalformedListPrintsNothingButTheField) {
  json::Value null_exit = session_element();
  null_exit.set("exit_code", json::Value());
  json::Value bad_running = session_element();
  bad_running.set("running", "no");
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({})", "response.sessions: expected array"},
      {R"({"sessions":{}})", "response.sessions: expected array"},
      {json::write(
           json::Value::map({{"sessions", json::Value::array({session_element(), session_element(), bad_running})}})),
       "response.sessions[2].running"},
      {json::write(json::Value::map({{"sessions", json::Value::array({null_exit})}})),
       "response.sessions[0].exit_code: expected number"},
  };
  for (const auto& c : cases) {
    fake.route("GET", "/api/computers/box/terminals", fake::Reply::json(200, c.body));
    auto r = vorn({"terminal", "list", "box"});
    EXPECT_EQ(r.status, 1) << c.body;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: server returned invalid response: " + c.message + "\n");
  }
}

// The slash and space in the id are percent-escaped in the path, while the JSON output shows the
// id as typed.
TEST_F(TerminalSessionsTest, EndDeletesTheEscapedSession) {
  fake.route("DELETE", "/api/computers/box/terminals/*", fake::Reply::json(200, R"({"ok":true})"));
  auto r = vorn({"terminal", "end", "box", "abc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 Ended terminal abc\n");

  r = vorn({"terminal", "end", "box", "a/b c", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"computer":"box","ended":true,"session":"a/b c","success":true})"
                   "\n");

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, "/api/computers/box/terminals/abc");
  EXPECT_EQ(requests[1].target, "/api/computers/box/terminals/a%2Fb%20c");
}

// Wrong argument counts and "." or ".." names are refused with status 2 before any request.
// Because terminal accepts at most one argument, it cannot take a command.
TEST_F(TerminalSessionsTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"terminal", "end", "box"}, "accepts 2 arg(s), received 1"},
      {{"terminal", "end", "box", ".."}, R"(invalid terminal session "..": "." and ".." are not names)"},
      {{"terminal", "end", "..", "abc"}, R"(invalid computer "..": "." and ".." are not names)"},
      {{"terminal", "list"}, "accepts 1 arg(s), received 0"},
      {{"terminal", "box", "htop"}, "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
  }
  EXPECT_TRUE(fake.requests().empty());
}

// A 404 passes through with status 1, and the JSON error on standard error carries the service's
// code, detail and HTTP status.
TEST_F(TerminalSessionsTest, ServiceErrorsPassThrough) {
  fake.route("DELETE", "/api/computers/box/terminals/abc",
             fake::Reply::json(404, R"({"detail":"terminal session not found","code":"not_found"})"));
  auto r = vorn({"terminal", "end", "box", "abc", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, R"({"success":false,"code":"not_found","error":"terminal session not found","status_code":404})"
                   "\n");
}

}  // namespace
}  // namespace vorn::command
