// The event loop in this process on a pseudo-terminal of the test's: what the
// model is sent and in which order, and the ends that only the test can cause
// (the context, the input's other side).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tui/program.hpp"

namespace vorn::tui {
namespace {

using namespace std::chrono_literals;

class Terminal {
 public:
  Terminal() {
    winsize ws{};
    ws.ws_col = 30;
    ws.ws_row = 10;
    ok_ = ::openpty(&control_, &terminal_, nullptr, nullptr, &ws) == 0;
    if (ok_) ::tcgetattr(terminal_, &saved_);
  }
  ~Terminal() {
    close_control();
    if (terminal_ >= 0) ::close(terminal_);
  }
  bool ok() const { return ok_; }
  int terminal() const { return terminal_; }
  void type(std::string_view s) const { [[maybe_unused]] auto n = ::write(control_, s.data(), s.size()); }
  // Reads what the loop wrote until it holds `text`.
  bool read_until(std::string_view text) {
    char buf[4096];
    while (seen_.find(text) == std::string::npos) {
      pollfd p{control_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      auto n = ::read(control_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_control() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
  }
  bool mode_restored() const {
    termios now{};
    ::tcgetattr(terminal_, &now);
    return now.c_lflag == saved_.c_lflag && now.c_iflag == saved_.c_iflag && now.c_oflag == saved_.c_oflag;
  }

 private:
  bool ok_ = false;
  int control_ = -1;
  int terminal_ = -1;
  termios saved_{};
  std::string seen_;
};

// Records what it is sent; the test waits for a count of messages.
class Recorder final : public Model {
 public:
  Command init() override {
    note("init");
    return {};
  }
  Command update(const Message& m) override {
    if (auto* ws = m.as<WindowSize>()) note("size " + std::to_string(ws->columns) + "x" + std::to_string(ws->rows));
    if (auto* k = m.as<Key>()) {
      note(describe(*k));
      if (k->is_ctrl('t')) return Task{[](const Context&) { return Message(std::string("from a task")); }};
      if (k->is_ctrl('q')) return Quit{};
    }
    if (auto* s = m.as<std::string>()) note(*s);
    return {};
  }
  View view() const override {
    const_cast<Recorder*>(this)->note("view");
    return View{"> ", Cursor{0, 2, ""}};
  }

  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  void note(std::string s) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
    }
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

struct Running {
  Running(Terminal& t, Recorder& model, const Context& ctx) : in(t.terminal()), out(t.terminal()) {
    done = std::async(std::launch::async, [&, ctx] { return run(ctx, model, in, out); });
  }
  io::FdReader in;
  io::FdWriter out;
  std::future<Status> done;
};

TEST(LoopMessages, SizeBeforeTheFirstFrameAndTheKeysOfOneReadBeforeTheNext) {
  Terminal t;
  ASSERT_TRUE(t.ok());
  Recorder model;
  Running r(t, model, Context::background());
  EXPECT_EQ(model.wait_for(3), (std::vector<std::string>{"init", "size 30x10", "view"}));
  t.type("ab\x14");
  auto seen = model.wait_for(8);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.begin() + 8),
            (std::vector<std::string>{"text(a)", "text(b)", "ctrl+t", "view", "from a task"}));
  t.type("\x11");
  ASSERT_EQ(r.done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(r.done.get());
  EXPECT_TRUE(t.mode_restored());
}

TEST(LoopMessages, AnEndedContextIsReturnedWithItsCause) {
  Terminal t;
  ASSERT_TRUE(t.ok());
  Recorder model;
  Context ctx = Context::background().with_cancel();
  Running r(t, model, ctx);
  model.wait_for(3);
  ctx.cancel(Error("received terminated"));
  ASSERT_EQ(r.done.wait_for(10s), std::future_status::ready);
  auto st = r.done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "received terminated");
  EXPECT_TRUE(t.mode_restored());
}

TEST(LoopMessages, TheInputsEndIsAnError) {
  Terminal t;
  ASSERT_TRUE(t.ok());
  Recorder model;
  Running r(t, model, Context::background());
  // The first frame written, so the end seen is the input's and not a write's.
  ASSERT_TRUE(t.read_until("> "));
  t.close_control();
  ASSERT_EQ(r.done.wait_for(10s), std::future_status::ready);
  auto st = r.done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is<InputEnded>()) << st.error().text();
  // A terminal whose other side is gone takes no mode any more: nothing to check.
}

}  // namespace
}  // namespace vorn::tui
