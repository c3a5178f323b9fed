#include "platform/prompt/prompt.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

#include "platform/console/testing_pty.hpp"

// The heap bytes in use and their highest mark, counted by this program's own
// operator new, so a test can see what reading some input cost.
namespace {
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t size = malloc_usable_size(p);
  const std::size_t now = heap_in_use.fetch_add(size) + size;
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  heap_in_use.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace vorn::prompt {
namespace {

using namespace std::chrono_literals;
using console::testing::Pty;

const Option kVisibility[] = {
    {"Private — authorized members only", "private"},
    {"Public — anyone with the link", "public"},
    {"Cancel — leave it unchanged", ""},
};

Status port_rule(std::string_view v) {
  auto t = trim_space(v);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos || t.size() > 5 ||
      std::stoi(std::string(t)) < 1 || std::stoi(std::string(t)) > 65535) {
    return fail("port must be between 1 and 65535");
  }
  return ok();
}

// A live prompt on a pseudo-terminal: keys are typed before the prompt starts
// (the terminal holds them), the drawing goes to a string.
class LivePrompt : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.ok()); }
  void TearDown() override {
    // Raw mode is handed back whatever the outcome.
    EXPECT_TRUE(pty.input_flags() & IXON);
  }
  Terminal term() { return Terminal{.in = &in, .out = &out}; }

  Pty pty;
  io::FdReader in{pty.terminal()};
  io::StringWriter out;
};

TEST_F(LivePrompt, SelectMovesAndEchoesTheAnswer) {
  struct Case {
    std::string_view keys;
    std::string_view initial;
    std::string_view want;
  } cases[] = {
      {"\r", "private", "private"},
      {"\r", "public", "public"},
      {"\x1b[B\r", "private", "public"},
      {"\x1b[A\r", "private", ""},  // up from the first option wraps to the last
      {"jj\x1bOA\r", "private", "public"},
      {"3\r", "private", ""},
  };
  for (const auto& c : cases) {
    out.clear();
    pty.type(c.keys);
    auto got = select(Context::background(), term(), "How should alpha be reachable?", kVisibility, c.initial);
    ASSERT_TRUE(got.has_value()) << c.keys << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.keys;
  }
  // The cursor is hidden while the prompt is live and shown again after.
  std::string drawn = out.str();
  EXPECT_NE(drawn.find("\x1b[?25l"), std::string::npos);
  EXPECT_TRUE(drawn.ends_with("How should alpha be reachable? Cancel — leave it unchanged\n\x1b[?25h")) << drawn;
  EXPECT_EQ(drawn.find("up/down"), std::string::npos) << "key help is hidden unless asked for";
}

TEST_F(LivePrompt, ConfirmAnswersAndDefaults) {
  struct Case {
    std::string_view keys;
    bool initial;
    bool want;
  } cases[] = {
      {"\r", false, false}, {"\r", true, true}, {"\x1b[D\r", false, true},
      {"\t\t\r", false, false}, {"y", false, true}, {"N", true, false},
  };
  for (const auto& c : cases) {
    out.clear();
    pty.type(c.keys);
    auto got = confirm(Context::background(), term(),
                       {.title = "Delete alpha permanently?", .affirmative = "Delete", .negative = "Cancel", .initial = c.initial});
    ASSERT_TRUE(got.has_value()) << c.keys << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.keys;
    EXPECT_NE(out.str().find(std::string("Delete alpha permanently? ") + (c.want ? "Delete" : "Cancel") + "\n"),
              std::string::npos);
  }
}

TEST_F(LivePrompt, EscAndCtrlCAbort) {
  for (std::string_view key : {"\x1b", "\x03"}) {
    out.clear();
    pty.type(key);
    auto sel = select(Context::background(), term(), "Pick", kVisibility, "private");
    ASSERT_FALSE(sel.has_value());
    EXPECT_TRUE(is_aborted(sel.error()));
    EXPECT_EQ(sel.error().text(), "user aborted");
    EXPECT_TRUE(out.str().ends_with("Pick\n\x1b[?25h")) << "the question stays, without an answer";

    pty.type(key);
    auto yes = confirm(Context::background(), term(), {.title = "Sure?"});
    ASSERT_FALSE(yes.has_value());
    EXPECT_TRUE(is_aborted(yes.error()));

    pty.type(std::string("12") + std::string(key));
    auto text = input(Context::background(), term(), {.title = "Code"});
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(is_aborted(text.error()));
  }
}

TEST_F(LivePrompt, InputEditsValidatesAndKeepsTheField) {
  // "80x", backspace, Enter: valid; "0" refused first, then corrected.
  pty.type("80x\x7f\r");
  auto port = input(Context::background(), term(), {.title = "Published port", .placeholder = "3000", .validate = port_rule});
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(*port, "80");
  EXPECT_TRUE(out.str().ends_with("Published port 80\n")) << out.str();
  EXPECT_NE(out.str().find("3000"), std::string::npos) << "the placeholder shows while the field is empty";

  out.clear();
  pty.type("0\r\x7f" "8080\r");
  port = input(Context::background(), term(), {.title = "Published port", .validate = port_rule});
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(*port, "8080");
  EXPECT_NE(out.str().find("port must be between 1 and 65535"), std::string::npos);

  // Editing in the middle of UTF-8 text, a word deleted, a secret never shown.
  out.clear();
  pty.type("héllo wörld\x17\x1b[D\x1b[D\x1b[3~\r");
  auto text = input(Context::background(), term(), {.title = "Words"});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "héll ");

  out.clear();
  pty.type("s3cret\r");
  auto secret = input(Context::background(), term(), {.title = "Token", .secret = true});
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*secret, "s3cret");
  EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
}

TEST_F(LivePrompt, GroupAsksEveryField) {
  pty.type("3000\rpython3 -m http.server\r");
  const InputSpec fields[] = {{.title = "Published port", .validate = port_rule}, {.title = "Command"}};
  auto values = group(Context::background(), term(), fields);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<std::string>{"3000", "python3 -m http.server"}));
}

TEST_F(LivePrompt, CancellationEndsAWaitingPrompt) {
  auto ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  auto got = select(ctx, term(), "Pick", kVisibility, "");
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<Canceled>());
  EXPECT_FALSE(is_aborted(got.error()));
  EXPECT_TRUE(out.str().ends_with("\x1b[?25h"));
}

TEST_F(LivePrompt, EveryBindingKeepsItsMeaning) {
  struct Case {
    std::string_view keys;
    std::string_view want;
  } selects[] = {
      {"\x1b[Z\r", ""},                 // Shift-Tab: back, wrapping to the last
      {"\t\x1b[Z\x1b[Z\r", ""},         // Tab forward, Shift-Tab back twice
      {"\x0e\r", "public"},             // Ctrl-N
      {"\x10\x10\r", "public"},         // Ctrl-P twice
      {"\x1b[F\r", ""},                 // End
      {"\x1b[4~\x1b[H\r", "private"},   // End, then Home
      {"\x1b[1;3B\r", "public"},        // Alt and an arrow is the arrow
      {"\033j\r", "private"},           // Alt and a letter is nothing
      {"\x1b[15~\x1bOP\r", "private"},  // function keys are nothing
  };
  for (const auto& c : selects) {
    pty.type(c.keys);
    auto got = select(Context::background(), term(), "Pick", kVisibility, "private");
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.keys) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.keys);
  }
  Case inputs[] = {
      {"bc\001a\005d\r", "abcd"},                      // Ctrl-A, Ctrl-E
      {"ac\002b\006d\r", "abcd"},                      // Ctrl-B, Ctrl-F
      {"abX\010c\r", "abc"},                           // Ctrl-H is Backspace
      {"xy\x1b[1~\x1b[3~\x1b[4~z\r", "yz"},            // Home, Delete, End
      {"ab\x1b[7~c\x1b[8~d\r", "cabd"},                // the other Home and End
      {"one two\x1b[1;5Dx\x1b[1;5Cy\r", "one twxoy"},  // Ctrl and an arrow moves by one
      {"gone\x15kept\r", "kept"},                      // Ctrl-U
      {"a b  \027c\r", "a c"},                         // Ctrl-W: the blanks, then the word
      {"a\tb\x1b[Zc\x1b[12;5R\r", "abc"},              // Tab, Shift-Tab, a position report: nothing
      {"ok\n", "ok"},                                  // LF is Enter too
  };
  for (const auto& c : inputs) {
    pty.type(c.keys);
    auto got = input(Context::background(), term(), {.title = "Text"});
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.keys) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.keys);
  }
  // Ctrl-D ends the input, as the end of the stream does.
  pty.type("ab\x04");
  auto ended = input(Context::background(), term(), {.title = "Text"});
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(is_aborted(ended.error()));
}

TEST_F(LivePrompt, APasteIsTypedTextUpToItsFirstLineBreak) {
  struct Case {
    std::string_view keys;
    bool secret;
    std::string_view want;
  } cases[] = {
      {"ab\x1b[D\x1b[200~x\ty\r\nsecond line\x1b[201~\r", false, "ax yb"},
      {"\x1b[200~\r\nonly later lines\x1b[201~z\r", false, "z"},
      {"\x1b[200~\x1b[A\x03\x1b[201~!\r", false, "[A!"},  // keys inside a paste are its text
      {"\x1b[200~s3cr\xC3\xA9t\n\x1b[201~\r", true, "s3cr\xC3\xA9t"},
  };
  for (const auto& c : cases) {
    out.clear();
    pty.type(c.keys);
    auto got = input(Context::background(), term(), {.title = "Token", .secret = c.secret});
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.keys) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.keys);
    // Pastes are marked while the prompt is live, and no longer after it.
    const std::string drawn = out.str();
    EXPECT_TRUE(drawn.starts_with("\x1b[?2004h")) << ::testing::PrintToString(drawn);
    EXPECT_NE(drawn.rfind("\x1b[?2004l"), std::string::npos);
    EXPECT_GT(drawn.rfind("\x1b[?2004l"), drawn.rfind("\x1b[?2004h"));
    if (c.secret) {
      EXPECT_EQ(drawn.find("s3cr"), std::string::npos);
      EXPECT_NE(drawn.find("> ******"), std::string::npos) << ::testing::PrintToString(drawn);
    }
  }

  // A paste answers no question: not "y", nor an option's number.
  pty.type("\x1b[200~y\x1b[201~\r");
  auto yes = confirm(Context::background(), term(), {.title = "Sure?"});
  ASSERT_TRUE(yes.has_value());
  EXPECT_FALSE(*yes);
  pty.type("\x1b[200~2\x1b[201~\r");
  auto picked = select(Context::background(), term(), "Pick", kVisibility, "private");
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, "private");
}

TEST_F(LivePrompt, APasteThatNeverEndsGivesWayToTheKeysAfterIt) {
  // A start marker whose end never comes: once no input came for the paste
  // wait, what it gathered is typed text, and Ctrl-C or Enter act again.
  auto drawn = [&](std::string_view text) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (out.str().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  struct Case {
    std::string_view after;
    std::optional<std::string> want;  // none: aborted
  } cases[] = {{"!\r", "half!"}, {"\x03", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.after));
    out.clear();
    pty.type("\x1b[200~half");
    std::optional<Result<std::string>> got;
    std::thread asking([&] { got = input(Context::background(), term(), {.title = "Name"}); });
    const bool shown = drawn("> half");
    pty.type(c.after);
    if (!shown) pty.type("\x1b[201~\x03");  // a paste still open: let the prompt go
    asking.join();
    ASSERT_TRUE(shown) << ::testing::PrintToString(out.str());
    if (c.want) {
      ASSERT_TRUE(got->has_value()) << got->error().text();
      EXPECT_EQ(**got, *c.want);
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_TRUE(is_aborted(got->error()));
    }
  }
}

TEST_F(LivePrompt, AKeySplitAcrossReadsIsOneKey) {
  // Each piece is typed once the prompt may have read the one before: a
  // character's bytes and a sequence's parameters wait for the rest. (Only a
  // lone ESC, or ESC and "[" or "O", is given up on after the escape wait.)
  std::thread typist([&] {
    for (std::string_view piece : {"ab\xC3", "\xA9\x1b[1", ";5DX\x1b[1", "~Y\r"}) {
      pty.type(piece);
      std::this_thread::sleep_for(100ms);
    }
  });
  auto got = input(Context::background(), term(), {.title = "Text"});
  typist.join();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "YabX\xC3\xA9");
}

// Types everything into the terminal, waiting while its buffer is full, and
// allocates nothing on the way.
void type_all(const Pty& pty, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{pty.control(), POLLOUT, 0};
    if (::poll(&p, 1, 10'000) <= 0) return;
    ssize_t n = ::write(pty.control(), bytes.data(), bytes.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST_F(LivePrompt, AnEndlessSequenceCostsNoMemoryAndThePromptGoesOn) {
  // A CSI whose parameters never end, until a final byte swallows it whole.
  const std::string flood = "\x1b[" + std::string(std::size_t{256} * 1024, '1');
  const std::size_t before = heap_in_use.load();
  heap_peak.store(before);
  std::thread typist([&] {
    type_all(pty, flood);
    type_all(pty, "~ok\r");
  });
  auto got = input(Context::background(), term(), {.title = "Name"});
  typist.join();
  const std::size_t grown = heap_peak.load() - before;
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, "ok");
  EXPECT_LT(grown, std::size_t{64} * 1024) << "the reader held on to the sequence";
}

TEST_F(LivePrompt, AnUnfinishedKeyEndsOnCtrlCOrTheContext) {
  // Ctrl-C ends an unfinished character or sequence and still aborts.
  for (std::string_view keys : {"\x1b[1;\x03", "ab\xE2\x82\x03"}) {
    pty.type(keys);
    auto got = input(Context::background(), term(), {.title = "Name"});
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(keys);
    EXPECT_TRUE(is_aborted(got.error())) << ::testing::PrintToString(keys);
  }
  // The context ends a prompt that waits for the rest of a key, a paste's
  // end included.
  for (std::string_view keys : {"\x1b[1;", "\xE2\x82", "\x1b[200~half a paste"}) {
    auto ctx = Context::background().with_cancel();
    pty.type(keys);
    std::thread canceller([&] {
      std::this_thread::sleep_for(30ms);
      ctx.cancel();
    });
    auto got = input(ctx, term(), {.title = "Name"});
    canceller.join();
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(keys);
    EXPECT_TRUE(got.error().is<Canceled>()) << ::testing::PrintToString(keys);
  }
}

TEST(LineByLinePrompt, AnswersOverPlainPipes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Every prompt reads only its own line, so several share one stream.
  std::string typed = "\n2\n9\nabc\n1\nyes\nmaybe\nn\n\n0\n443\nls -la\n";
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);
  io::FdReader in(fds[0]);
  io::StringWriter out;
  Terminal term{.in = &in, .out = &out, .accessible = true};
  auto ctx = Context::background();

  EXPECT_EQ(select(ctx, term, "How?", kVisibility, "public").value(), "public");  // empty line: the initial option
  EXPECT_EQ(select(ctx, term, "How?", kVisibility, "public").value(), "public");
  EXPECT_EQ(select(ctx, term, "How?", kVisibility, "").value(), "private");  // after two refused answers
  EXPECT_TRUE(confirm(ctx, term, {.title = "Delete?", .affirmative = "Delete", .negative = "Cancel"}).value());
  EXPECT_FALSE(confirm(ctx, term, {.title = "Delete?"}).value());
  EXPECT_TRUE(confirm(ctx, term, {.title = "Delete?", .initial = true}).value());
  const InputSpec fields[] = {{.title = "Published port", .validate = port_rule}, {.title = "Command"}};
  EXPECT_EQ(group(ctx, term, fields).value(), (std::vector<std::string>{"443", "ls -la"}));

  const std::string shown = out.str();
  EXPECT_NE(shown.find("How?\n1. Private — authorized members only\n2. Public — anyone with the link\n"
                       "3. Cancel — leave it unchanged\nEnter a number between 1 and 3 [2]: "),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Invalid choice.\n"), std::string::npos);
  EXPECT_NE(shown.find("Delete? [y/N] Please answer y or n.\n"), std::string::npos);
  EXPECT_NE(shown.find("Delete? [Y/n] "), std::string::npos);
  EXPECT_NE(shown.find("Published port: port must be between 1 and 65535\nPublished port: "), std::string::npos);
  EXPECT_EQ(shown.find("\x1b"), std::string::npos) << "no escape sequences line by line";

  // The end of the input is an abort.
  auto end = input(ctx, term, {.title = "Code"});
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(is_aborted(end.error()));
  ::close(fds[0]);
}

TEST(LineByLinePrompt, UsedForAReaderWithoutTerminal) {
  io::StringReader in("b c\r\n");
  io::StringWriter out;
  auto got = input(Context::background(), Terminal{.in = &in, .out = &out}, {.title = "Command"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "b c");
  EXPECT_EQ(out.str(), "Command: ");

  auto cancelled = Context::background().with_cancel();
  cancelled.cancel();
  auto none = input(cancelled, Terminal{.in = &in, .out = &out}, {.title = "Command"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is<Canceled>());
}

TEST(LineByLinePrompt, AccessibleRequested) {
  struct Case {
    Env env;
    bool want;
  } cases[] = {
      {{}, false},
      {{{"ACCESSIBLE", ""}}, false},
      {{{"ACCESSIBLE", "1"}}, true},
      {{{"TERM", "dumb"}}, true},
      {{{"TERM", "xterm-256color"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(accessible_requested(c.env), c.want);
}

}  // namespace
}  // namespace vorn::prompt
