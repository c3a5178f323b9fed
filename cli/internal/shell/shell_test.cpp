/*
 * Drives ShellModel through a small loop of its own: keys and messages go into update, and the
 * commands that come back are played out. Prints are collected, clears and quits are counted,
 * hand-overs run at once, and tasks run at once or are held to be released later in any order. The
 * message each one returns is fed back into update. The fake execute, validate and discover
 * callbacks record what they were given, so each test can check which words ran, on which streams,
 * what was printed and whether the shell quit or refreshed. The tests cover startup, built-in
 * words, confirmation, Ctrl-C and Ctrl-D, cd, history, refresh ordering, width and Tab completion.
 */
#include "internal/shell/shell.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "internal/shell/render.hpp"

namespace vorn::shell {
namespace {

using tui::Key;
using tui::KeyKind;

// The shell's model with fake callbacks, and a small stand-in for the loop:
// prints are collected, hand-overs run at once, tasks run inline (or are held
// back to deliver later, out of order) and their messages go back to update.
struct Harness {
  // One recorded execute call. The stream pointers let a test tell the shell's own streams apart
  // from the buffers used at startup.
  struct Call {
    Words words;
    io::Reader* in;
    io::Writer* out;
    io::Writer* err;
  };

  // Without `discover` the option stays empty. "secrets delete" is among the suggestions so that
  // Tab on "sec" has a single multi-word match to complete to.
  explicit Harness(bool discover = false, bool close_after_logout = false) {
    Options o;
    o.suggestions = {"help", "list", "delete", "secrets delete"};
    o.value_flags = {"--base-url", "--tail"};
    o.close_after_logout = close_after_logout;
    // Returns `status`, so a test picks the exit code a command reports, for example 1 for a
    // failed logout.
    o.execute = [this](const Context&, const Words& w, io::Reader& i, io::Writer& out, io::Writer& e) {
      calls.push_back({w, &i, &out, &e});
      return status;
    };
    // Records every name it is asked about, including names whose answers are later abandoned. It
    // fails with `validation` when a test has set one.
    o.validate = [this](const Context&, const std::string& name) -> Status {
      validated.push_back(name);
      if (validation) return fail(*validation);
      return ok();
    };
    if (discover) {
      // The copy is taken when the task runs, not when it is created. A test can therefore change
      // `account` between a held task and its release to change what that refresh reports.
      o.discover = [this](const Context&) {
        ++discoveries;
        AccountState s = account;
        return s;
      };
    }
    model = std::make_unique<ShellModel>(std::move(o), Context::background(), &in, &out, &err);
  }

  // Plays out one command recursively. A Sequence stops at the first Quit, so steps after a Quit
  // never run, just as the echo-then-quit of "exit" expects.
  void run(tui::Command c) {
    auto& v = c.value();
    if (auto* p = std::get_if<tui::Print>(&v)) {
      printed.push_back(p->text);
    } else if (std::holds_alternative<tui::ClearScreen>(v)) {
      ++cleared;
    } else if (std::holds_alternative<tui::Quit>(v)) {
      quit = true;
    } else if (auto* t = std::get_if<tui::Task>(&v)) {
      // Held tasks keep their creation order in `held`.
      if (hold_tasks) {
        held.push_back(std::move(t->run));
      } else {
        deliver(t->run(Context::background()));
      }
    } else if (auto* h = std::get_if<tui::HandOver>(&v)) {
      ++handovers;
      // Hand-overs run synchronously and are counted, and their CommandFinished goes straight back
      // into update.
      deliver(h->run());
    } else if (auto* s = std::get_if<tui::Sequence>(&v)) {
      for (auto& step : s->steps) {
        run(std::move(step));
        if (quit) break;
      }
    }
  }
  // Empty messages are dropped, so a task or hand-over that answers nothing causes no update.
  void deliver(const tui::Message& m) {
    if (!m.empty()) run(model->update(m));
  }
  // The slot is moved from but not erased, so indices stay those of creation. After release(0),
  // the next held task is still release(1).
  void release(std::size_t i) {
    auto fn = std::move(held.at(i));
    deliver(fn(Context::background()));
  }
  void key(Key k) { deliver(tui::Message(std::move(k))); }
  void type(std::string_view text) {
    for (char c : text) key(Key::typed(std::string(1, c)));
  }
  // Types the text one key at a time and then presses Enter, the way a user submits a line.
  void line(std::string_view text) {
    type(text);
    key(Key::of(KeyKind::enter));
  }
  // Skips init and its startup task and hands the model a finished startup directly, so a test
  // begins from a known account and no startup output.
  void startup_done(AccountState s = {}, std::string output = "") {
    deliver(StartupResult{std::move(s), std::move(output)});
  }
  std::string last() const { return printed.empty() ? "" : printed.back(); }

  io::StringReader in{""};
  io::StringWriter out, err;
  std::unique_ptr<ShellModel> model;
  std::vector<Call> calls;
  std::vector<std::string> validated;
  std::optional<Error> validation;
  AccountState account;
  int status = 0;
  int discoveries = 0;
  std::vector<std::string> printed;
  int cleared = 0;
  int handovers = 0;
  bool quit = false;
  bool hold_tasks = false;
  std::vector<std::function<tui::Message(const Context&)>> held;
};

// Signed in, authenticated and loaded, with the given slugs.
AccountState loaded(std::vector<std::string> computers) { return {std::move(computers), false, true, true}; }

// While startup runs, typed text and Enter leave the input empty and run nothing, and the view
// shows only the connecting text.
TEST(ShellModel, StartUpIgnoresEveryKeyButCtrlC) {
  Harness h(true);
  EXPECT_TRUE(h.model->startup());
  h.type("ls");
  h.key(Key::of(KeyKind::enter));
  EXPECT_TRUE(h.model->input().empty());
  EXPECT_TRUE(h.calls.empty());
  EXPECT_FALSE(h.quit);
  EXPECT_EQ(h.model->view().text, std::string(kConnecting));
  h.key(Key::control('c'));
  EXPECT_TRUE(h.quit);
}

// The startup task runs "connections" whenever discovery reports the account as authenticated,
// even when loading failed. It runs it into buffers rather than onto the terminal. A signed-out
// account runs nothing.
TEST(ShellModel, StartUpRunsConnectionsOnlyWhenAuthenticated) {
  struct Case {
    AccountState account;
    std::size_t executes;
  } cases[] = {
      {loaded({"alpha"}), 1},
      {{{}, false, true, false}, 1},  // unreachable service: the table still tries
      {{{}, true, false, true}, 0},   // signed out
  };
  for (const auto& c : cases) {
    Harness h(true);
    h.account = c.account;
    h.run(h.model->init());
    EXPECT_FALSE(h.model->startup());
    ASSERT_EQ(h.calls.size(), c.executes);
    if (c.executes == 1) {
      EXPECT_EQ(h.calls[0].words, Words{"connections"});
      EXPECT_NE(h.calls[0].out, &h.out);  // into buffers, not the terminal
    }
    EXPECT_TRUE(h.printed.empty());  // the fake printed nothing: no blank line either
  }
}

// The startup output is printed with a newline appended ("table" becomes "table\n"), and each
// computer becomes a "cd <slug>" suggestion. A signed-out result switches the suggestions to the
// signed-out set.
TEST(ShellModel, StartUpResultAppliesTheAccountAndPrintsTheTable) {
  Harness h(true);
  h.startup_done(loaded({"alpha", "bravo"}), "table");
  EXPECT_EQ(h.printed, std::vector<std::string>{"table\n"});
  EXPECT_EQ(h.model->computers(), (std::vector<std::string>{"alpha", "bravo"}));
  const auto& s = h.model->input().suggestions();
  EXPECT_NE(std::find(s.begin(), s.end(), "cd bravo"), s.end());

  Harness out(true);
  out.startup_done({{}, true, false, true});
  EXPECT_TRUE(out.model->signed_out());
  EXPECT_EQ(out.model->input().suggestions(), signed_out_suggestions());
}

// The echo is the prompt plus the line as typed. Expansion turns "ls" into "list", and the run
// takes one hand-over on the shell's own three streams. History keeps the typed line, not the
// expanded one.
TEST(ShellModel, ALineRunsThroughTheDispatchWithTheShellsStreams) {
  Harness h;
  h.line("ls --json");
  EXPECT_EQ(h.printed, std::vector<std::string>{"vorn> ls --json"});
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0].words, (Words{"list", "--json"}));
  EXPECT_EQ(h.calls[0].in, &h.in);
  EXPECT_EQ(h.calls[0].out, &h.out);
  EXPECT_EQ(h.calls[0].err, &h.err);
  EXPECT_EQ(h.handovers, 1);
  EXPECT_EQ(h.model->history(), std::vector<std::string>{"ls --json"});
}

// "exit" quits only on its own, and with arguments it goes to the dispatch. "vorn exit" runs
// {"exit"} through the dispatch, as checked at the end. clear ignores its arguments and prints no
// echo, while pwd always answers "/". cd needs exactly one argument that is a valid name, so 64
// letters fails the 63-character limit. A whitespace-only line prints nothing and stays out of the
// history.
TEST(ShellModel, BuiltInWords) {
  struct Case {
    std::string line;
    std::vector<std::string> printed;
    bool quit;
    int cleared;
    std::size_t executes;
  } cases[] = {
      {"exit", {"vorn> exit"}, true, 0, 0},
      {"exit now", {"vorn> exit now"}, false, 0, 1},
      {"vorn exit", {"vorn> vorn exit"}, false, 0, 1},
      {"clear", {}, false, 1, 0},
      {"clear all of it", {}, false, 1, 0},
      {"pwd anything", {"vorn> pwd anything\n/"}, false, 0, 0},
      {"cd", {"vorn> cd\nusage: cd <computer>"}, false, 0, 0},
      {"cd a b", {"vorn> cd a b\nusage: cd <computer>"}, false, 0, 0},
      {"cd Alpha", {"vorn> cd Alpha\ncd: invalid computer name"}, false, 0, 0},
      {"cd -x", {"vorn> cd -x\ncd: invalid computer name"}, false, 0, 0},
      {"cd " + std::string(64, 'a'), {"vorn> cd " + std::string(64, 'a') + "\ncd: invalid computer name"}, false, 0, 0},
      {"echo 'open", {"vorn> echo 'open\nvorn: unfinished quote"}, false, 0, 0},
      {"   ", {}, false, 0, 0},
  };
  for (const auto& c : cases) {
    Harness h;
    h.line(c.line);
    EXPECT_EQ(h.printed, c.printed) << c.line;
    EXPECT_EQ(h.quit, c.quit) << c.line;
    EXPECT_EQ(h.cleared, c.cleared) << c.line;
    EXPECT_EQ(h.calls.size(), c.executes) << c.line;
    EXPECT_EQ(h.model->history().size(), c.line == "   " ? 0u : 1u) << c.line;
  }
  Harness vorn;
  vorn.line("vorn exit");
  EXPECT_EQ(vorn.calls.at(0).words, Words{"exit"});
}

// Only an answer of "y" or "yes" confirms, after surrounding spaces are trimmed, so "Y" and "YES"
// cancel. A leading "--json" is expanded to after the command. "--force=false" does not skip the
// question, and the confirmed run appends "--force" after it. The paired commands run unchanged.
// "-y", "--force=true", "--help", a bare "rm" and a first word of "--" all run without a question.
TEST(ShellModel, Confirmation) {
  struct Case {
    std::string line;
    std::optional<std::string> question;  // none: runs at once
    std::string answer;
    std::optional<Words> runs;  // none: nothing runs
  } cases[] = {
      {"rm alpha", "Confirm rm alpha? [y/N] ", "yes", Words{"rm", "alpha", "--force"}},
      {"rm alpha", "Confirm rm alpha? [y/N] ", "y", Words{"rm", "alpha", "--force"}},
      {"rm alpha", "Confirm rm alpha? [y/N] ", "  yes  ", Words{"rm", "alpha", "--force"}},
      {"rm alpha", "Confirm rm alpha? [y/N] ", "Y", std::nullopt},
      {"rm alpha", "Confirm rm alpha? [y/N] ", "YES", std::nullopt},
      {"rm alpha", "Confirm rm alpha? [y/N] ", "no", std::nullopt},
      {"rm alpha", "Confirm rm alpha? [y/N] ", "", std::nullopt},
      {"--json rm alpha", "Confirm rm alpha --json? [y/N] ", "yes", Words{"rm", "alpha", "--json", "--force"}},
      {"rm -- alpha", "Confirm rm -- alpha? [y/N] ", "yes", Words{"rm", "--force", "--", "alpha"}},
      {"rm alpha --force=false", "Confirm rm alpha --force=false? [y/N] ", "yes",
       Words{"rm", "alpha", "--force=false", "--force"}},
      {"delete alpha", "Confirm delete alpha? [y/N] ", "yes", Words{"delete", "alpha", "--force"}},
      {"secrets delete prod", "Confirm secrets delete prod? [y/N] ", "yes", Words{"secrets", "delete", "prod"}},
      {"secrets rm prod", "Confirm secrets rm prod? [y/N] ", "yes", Words{"secrets", "rm", "prod"}},
      {"ssh-keys revoke k1", "Confirm ssh-keys revoke k1? [y/N] ", "yes", Words{"ssh-keys", "revoke", "k1"}},
      {"api-keys revoke k1", "Confirm api-keys revoke k1? [y/N] ", "yes", Words{"api-keys", "revoke", "k1"}},
      {"terminal end t1", "Confirm terminal end t1? [y/N] ", "yes", Words{"terminal", "end", "t1"}},
      {"rm alpha -y", std::nullopt, "", Words{"rm", "alpha", "-y"}},
      {"delete alpha --force=true", std::nullopt, "", Words{"delete", "alpha", "--force=true"}},
      {"rm alpha --help", std::nullopt, "", Words{"rm", "alpha", "--help"}},
      {"rm", std::nullopt, "", Words{"rm"}},
      {"-- rm alpha", std::nullopt, "", Words{"--", "rm", "alpha"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.line(c.line);
    const std::string echo = "vorn> " + c.line;
    if (!c.question) {
      ASSERT_FALSE(h.model->pending()) << c.line;
      EXPECT_EQ(h.printed, std::vector<std::string>{echo}) << c.line;
      ASSERT_EQ(h.calls.size(), 1u) << c.line;
      EXPECT_EQ(h.calls[0].words, *c.runs) << c.line;
      continue;
    }
    ASSERT_TRUE(h.model->pending()) << c.line;
    EXPECT_EQ(h.model->input().prompt(), *c.question);
    EXPECT_TRUE(h.model->input().suggestions().empty());
    EXPECT_EQ(h.printed, std::vector<std::string>{echo});
    EXPECT_TRUE(h.calls.empty()) << c.line;

    h.line(c.answer);
    EXPECT_FALSE(h.model->pending());
    EXPECT_EQ(h.model->input().prompt(), std::string(kPrompt));
    EXPECT_FALSE(h.model->input().suggestions().empty());
    EXPECT_EQ(h.model->history(), std::vector<std::string>{c.line}) << "answers stay out of the history";
    // The answer line shows the question followed by the answer trimmed of spaces, so an all-space
    // or empty answer shows the question alone.
    const std::string shown = *c.question + std::string(c.answer.find_first_not_of(' ') == std::string::npos
                                                             ? ""
                                                             : c.answer.substr(c.answer.find_first_not_of(' '),
                                                                               c.answer.find_last_not_of(' ') + 1 -
                                                                                   c.answer.find_first_not_of(' ')));
    if (c.runs) {
      ASSERT_EQ(h.calls.size(), 1u) << c.line;
      EXPECT_EQ(h.calls[0].words, *c.runs) << c.line;
      EXPECT_EQ(h.printed.back(), shown);
    } else {
      EXPECT_TRUE(h.calls.empty()) << c.line << " / " << c.answer;
      EXPECT_EQ(h.printed.back(), shown + "\ncancelled");
    }
  }
}

// With text typed, Ctrl-C prints the echo with "^C" on the same line and drops the text without
// adding it to the history.
TEST(ShellModel, CtrlCAndCtrlD) {
  {
    Harness h;  // empty line
    h.key(Key::control('c'));
    EXPECT_EQ(h.printed, std::vector<std::string>{"^C"});
    EXPECT_FALSE(h.quit);
  }
  {
    Harness h;  // text: the echo and ^C on one line
    h.type("whoami");
    h.key(Key::control('c'));
    EXPECT_EQ(h.printed, std::vector<std::string>{"vorn> whoami^C"});
    EXPECT_TRUE(h.model->input().empty());
    EXPECT_TRUE(h.model->history().empty());
  }
  {
    Harness h;  // a question: cancelled, the prompt back
    h.line("rm alpha");
    h.type("ye");
    h.key(Key::control('c'));
    EXPECT_EQ(h.last(), "^C");
    EXPECT_FALSE(h.model->pending());
    EXPECT_EQ(h.model->input().prompt(), std::string(kPrompt));
    EXPECT_TRUE(h.model->input().empty());
    EXPECT_TRUE(h.calls.empty());
  }
  {
    // "ab" with the cursor moved left by one: Ctrl-D deletes the "b" and keeps the question. After
    // Ctrl-U empties the line, Ctrl-D cancels, and a further Ctrl-D on the empty prompt quits.
    Harness h;  // Ctrl-D on an empty question cancels; on text deletes forward
    h.line("rm alpha");
    h.type("ab");
    h.key(Key::of(KeyKind::left));
    h.key(Key::control('d'));
    EXPECT_EQ(h.model->input().value(), "a");
    EXPECT_TRUE(h.model->pending());
    h.key(Key::control('u'));
    h.key(Key::control('d'));
    EXPECT_EQ(h.last(), "cancelled");
    EXPECT_FALSE(h.model->pending());
    EXPECT_FALSE(h.quit);
    h.key(Key::control('d'));
    EXPECT_TRUE(h.quit);
  }
}

// The held task is the cd validation. The "ls" before it ran as a hand-over and was never held,
// which is why one call is already recorded.
TEST(ShellModel, KeysWhileACdValidationRuns) {
  Harness h;
  h.hold_tasks = true;
  h.line("ls");
  h.line("cd alpha");
  ASSERT_EQ(h.held.size(), 1u);
  EXPECT_FALSE(h.model->input().focused());
  EXPECT_EQ(h.model->view().cursor, std::nullopt);
  // Neither history nor Enter nor Tab may run something meanwhile.
  h.key(Key::of(KeyKind::up));
  h.key(Key::of(KeyKind::enter));
  h.key(Key::of(KeyKind::tab));
  h.type("x");
  EXPECT_TRUE(h.model->input().empty());
  EXPECT_EQ(h.calls.size(), 1u);

  // Ctrl-C abandons it; its late answer does nothing.
  h.key(Key::control('c'));
  EXPECT_EQ(h.last(), "^C");
  EXPECT_TRUE(h.model->input().focused());
  // The abandoned validation still runs on release, which is why "alpha" appears twice in
  // `validated`.
  h.release(0);
  EXPECT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.handovers, 1);

  // A fresh cd enters the computer.
  h.line("cd alpha");
  // Index 1 is the second validation. Its success runs {"enter", "alpha"} as a new hand-over and
  // refocuses the input.
  h.release(1);
  ASSERT_EQ(h.calls.size(), 2u);
  EXPECT_EQ(h.calls[1].words, (Words{"enter", "alpha"}));
  EXPECT_TRUE(h.model->input().focused());
  EXPECT_EQ(h.validated, (std::vector<std::string>{"alpha", "alpha"}));

  // Ctrl-D on the empty line still quits while blurred.
  h.line("cd bravo");
  h.key(Key::control('d'));
  EXPECT_TRUE(h.quit);
}

// A suggestion appears only when one computer is strictly closest at a distance below 3. "alphx"
// is 1 from both "alpha" and "alphb", so the tie gives no suggestion. "bravo" is too far from
// "alpha". Not-found is still recognised through a wrapping error, and escape bytes in a suggested
// name or in any other error text are shown escaped.
TEST(ShellModel, CdFailures) {
  struct Case {
    std::vector<std::string> computers;
    std::string name;
    Error err;
    std::vector<std::string> lines;
  } cases[] = {
      {{"alpha", "alpine"}, "alphx", computer_not_found(),
       {"cd: no computer named \"alphx\"", "Did you mean alpha?", "  cd alpha"}},
      {{"alpha", "alpine"}, "alpah", Error::wrap("lookup", computer_not_found()),
       {"cd: no computer named \"alpah\"", "Did you mean alpha?", "  cd alpha"}},
      {{"alpha", "alphb"}, "alphx", computer_not_found(), {"cd: no computer named \"alphx\""}},
      {{"bravo"}, "alpha", computer_not_found(), {"cd: no computer named \"alpha\""}},
      {{"alph\x1b"
        "a"},
       "alpha",
       computer_not_found(),
       {"cd: no computer named \"alpha\"", "Did you mean alph\\x1ba?", "  cd alph\\x1ba"}},
      {{}, "alpha", Error("boom \x1b[31mred"), {"cd: boom \\x1b[31mred"}},
  };
  for (const auto& c : cases) {
    auto lines = entry_failure_lines(c.name, c.err, c.computers);
    EXPECT_EQ(lines, c.lines) << c.name;
  }

  // Through the model, the echo and the failure are two prints, with the failure's lines joined by
  // newlines. Nothing runs and the input is focused again.
  Harness h(true);
  h.startup_done(loaded({"alpha", "alpine"}));
  h.validation = computer_not_found();
  h.line("cd alphx");
  EXPECT_EQ(h.printed, (std::vector<std::string>{"vorn> cd alphx",
                                                 "cd: no computer named \"alphx\"\nDid you mean alpha?\n  cd alpha"}));
  EXPECT_TRUE(h.calls.empty());
  EXPECT_TRUE(h.model->input().focused());
}

// Distances count code points, so the two-byte "é" against "e" costs 1. There is no transposition
// step, so swapping "ha" for "ah" costs 2.
TEST(ShellModel, EditDistanceCountsCharacters) {
  EXPECT_EQ(edit_distance("alpha", "alpah"), 2);
  EXPECT_EQ(edit_distance("", "abc"), 3);
  EXPECT_EQ(edit_distance("caf\xC3\xA9", "cafe"), 1);
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3);
}

// Duplicate lines are kept. Up from a draft replaces it with the newest line and puts the cursor
// at its end (2 for "ls"). Repeated Up stops at the oldest line. Down past the newest gives an
// empty line, and the draft is lost.
TEST(ShellModel, History) {
  Harness h;
  h.key(Key::of(KeyKind::up));  // empty history: nothing
  EXPECT_TRUE(h.model->input().empty());
  h.line("whoami");
  h.line("ls");
  h.line("ls");
  EXPECT_EQ(h.model->history(), (std::vector<std::string>{"whoami", "ls", "ls"}));
  h.type("draft");
  h.key(Key::of(KeyKind::up));
  EXPECT_EQ(h.model->input().value(), "ls");
  EXPECT_EQ(h.model->input().cursor(), 2u);
  for (int i = 0; i < 5; ++i) h.key(Key::of(KeyKind::up));
  EXPECT_EQ(h.model->input().value(), "whoami");
  h.key(Key::of(KeyKind::down));
  h.key(Key::of(KeyKind::down));
  h.key(Key::of(KeyKind::down));
  EXPECT_EQ(h.model->input().value(), "") << "the draft is not kept";
  h.key(Key::of(KeyKind::up));
  h.key(Key::of(KeyKind::enter));  // a recalled line runs and joins the history
  EXPECT_EQ(h.model->history().back(), "ls");
  EXPECT_EQ(h.model->history().size(), 4u);

  h.line("rm alpha");  // during a question up and down do nothing
  h.key(Key::of(KeyKind::up));
  EXPECT_EQ(h.model->input().value(), "");
}

// Commands whose root is a refresh word, "rm box -y" included, start one discovery afterwards. A
// logout that succeeds with close_after_logout quits instead of refreshing, and a logout that
// fails does not quit. A help request neither refreshes nor quits.
TEST(ShellModel, RefreshesAndQuitAfterLogout) {
  struct Case {
    std::string line;
    bool close_after_logout;
    int status;
    bool refresh;
    bool quit;
  } cases[] = {
      {"create box", false, 0, true, false},   {"mkdir box", false, 0, true, false},
      {"rm box -y", false, 0, true, false},    {"checkout main", false, 0, true, false},
      {"login", false, 0, true, false},        {"ls", false, 0, false, false},
      {"logout", true, 0, true, true},         {"logout", true, 1, true, false},
      {"logout --help", true, 0, false, false}, {"logout", false, 0, true, false},
  };
  for (const auto& c : cases) {
    Harness h(true, c.close_after_logout);
    h.startup_done(loaded({}));
    h.status = c.status;
    h.line(c.line);
    EXPECT_EQ(h.quit, c.quit) << c.line;
    EXPECT_EQ(h.discoveries, c.refresh && !c.quit ? 1 : 0) << c.line;
  }
}

// The two refresh tasks are held in creation order. The newer one (index 1) is applied first, and
// the older one (index 0) is then dropped.
TEST(ShellModel, RefreshResultsOutOfOrderAndDuringAQuestion) {
  Harness h(true);
  h.startup_done(loaded({"alpha"}));
  h.hold_tasks = true;
  h.line("create bravo");
  h.line("create charlie");
  ASSERT_EQ(h.held.size(), 2u);
  h.account = loaded({"alpha", "bravo", "charlie"});
  h.release(1);
  EXPECT_EQ(h.model->computers().size(), 3u);
  h.account = loaded({"alpha", "bravo"});
  h.release(0);  // older than the one applied: dropped
  EXPECT_EQ(h.model->computers().size(), 3u);

  // A failed refresh keeps what is shown.
  h.line("rm alpha -y");
  h.account = {{}, false, true, false};
  h.release(2);
  EXPECT_EQ(h.model->computers().size(), 3u);

  // During a question the list changes but the question stays.
  h.line("rm alpha");
  h.line("create delta");  // answers the question: cancelled, runs nothing
  EXPECT_EQ(h.last(), "Confirm rm alpha? [y/N] create delta\ncancelled");
  h.line("rm alpha");
  // Sequence 99 is newer than any applied so far, so the list changes. The question's prompt and
  // its empty suggestions are kept until it is answered.
  h.deliver(AccountResult{loaded({"alpha", "delta"}), 99});
  EXPECT_TRUE(h.model->pending());
  EXPECT_EQ(h.model->input().prompt(), "Confirm rm alpha? [y/N] ");
  EXPECT_TRUE(h.model->input().suggestions().empty());
  EXPECT_EQ(h.model->computers(), (std::vector<std::string>{"alpha", "delta"}));
  h.line("no");
  const auto& s = h.model->input().suggestions();
  EXPECT_NE(std::find(s.begin(), s.end(), "cd delta"), s.end());
}

// The default width is 80. The input is given the window width less 7, but never less than 1: 3
// gives 1, and 40 gives 33.
TEST(ShellModel, WindowSizeAndWidth) {
  Harness h;
  EXPECT_EQ(h.model->width(), 80);
  h.deliver(tui::WindowSize{3, 10});
  EXPECT_EQ(h.model->input().width(), 1);
  h.deliver(tui::WindowSize{40, 10});
  EXPECT_EQ(h.model->input().width(), 40 - 6 - 1);
}

// "sec" matches only "secrets delete" and completes to it. "l" matches "ls" and "list": the first
// Tab fills their common start, and the second opens the list. Down moves through the list, and
// Enter takes the candidate into the line instead of submitting it.
TEST(ShellModel, TabCompletesAndTheCandidatesStayOutOfTheWidget) {
  Harness h;
  h.type("sec");
  h.key(Key::of(KeyKind::tab));
  EXPECT_EQ(h.model->input().value(), "secrets delete");
  h.key(Key::control('u'));
  h.type("l");
  h.key(Key::of(KeyKind::tab));  // "ls" and "list": the common start, then the list
  h.key(Key::of(KeyKind::tab));
  EXPECT_TRUE(h.model->completion().visible);
  h.key(Key::of(KeyKind::backtab));
  EXPECT_TRUE(h.model->completion().visible) << "Shift-Tab leaves the list open";
  h.key(Key::of(KeyKind::down));
  h.key(Key::of(KeyKind::enter));  // takes the candidate, runs nothing
  EXPECT_TRUE(h.calls.empty());
  EXPECT_FALSE(h.model->completion().visible);
}

}  // namespace
}  // namespace vorn::shell
