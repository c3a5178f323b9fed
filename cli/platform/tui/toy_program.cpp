// A small program on the event loop for the tests that run it on a terminal:
// a prompt whose lines are commands to the loop.
//
//   print <text>   prints the text above the prompt
//   status <text>  shows the text on a line above the prompt, in the live area
//   hand <script>  hands the terminal to /bin/sh -c <script>
//   task           a task whose result is printed
//   wait           a task that waits until the loop ends
//   clear          clears the screen
//   throw          update() throws
//   mark           counts pastes, edits and frames from here
//   quit, ctrl+d   quits
//
// SIGTERM and SIGHUP cancel the loop's context with the signal as the cause,
// as the entry does. Afterwards one line on standard output tells how it ended
// and what was counted; the status is 0, 1 for an error, or 128 plus the signal.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/sys/signals.hpp"
#include "platform/tui/line_input.hpp"
#include "platform/tui/program.hpp"

extern char** environ;

namespace {

using namespace vorn;

struct HandedBack {
  int status = 0;
};
struct TaskText {
  std::string text;
};
struct Signal {
  int number = 0;
};

int run_shell(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Toy final : public tui::Model {
 public:
  Toy() {
    input_.set_prompt("toy> ");
    input_.set_styles({.cursor_color = "#146EF5"});
  }

  tui::Command update(const tui::Message& message) override {
    if (auto* ws = message.as<tui::WindowSize>()) {
      input_.set_width(ws->columns - 6);
      return {};
    }
    if (auto* back = message.as<HandedBack>()) return tui::Print{"[handed back " + std::to_string(back->status) + "]"};
    if (auto* text = message.as<TaskText>()) return tui::Print{text->text};
    const auto* key = message.as<tui::Key>();
    if (key == nullptr) return {};
    if (key->is_ctrl('d')) return tui::Quit{};
    if (key->is(tui::KeyKind::enter)) return submit();
    if (key->kind == tui::KeyKind::paste) ++pastes;
    if (key->kind == tui::KeyKind::paste || key->kind == tui::KeyKind::text) ++edits;
    input_.update(*key);
    return {};
  }

  tui::View view() const override {
    ++frames;
    auto line = input_.view();
    tui::View v{line.text, tui::Cursor{0, line.column.value_or(0), input_.styles().cursor_color}};
    if (!status_.empty()) {
      v.text = status_ + "\n" + v.text;
      v.cursor->row = 1;
    }
    return v;
  }

  int pastes = 0;
  int edits = 0;
  mutable int frames = 0;
  std::size_t last_length = 0;

 private:
  tui::Command submit() {
    const std::string line = input_.value();
    last_length = input_.length();
    input_.reset();
    const std::string echo = line.size() > 100 ? "toy> (" + std::to_string(line.size()) + " bytes)" : "toy> " + line;
    if (line == "quit") return tui::sequence({tui::Print{echo}, tui::Quit{}});
    if (line == "throw") throw std::runtime_error("toy failure");
    if (line == "clear") return tui::ClearScreen{};
    if (line == "mark") {
      pastes = edits = frames = 0;
      return tui::Print{"marked"};
    }
    if (line == "task") {
      return tui::Task{[](const Context&) { return tui::Message(TaskText{"task done"}); }};
    }
    if (line == "wait") {
      return tui::Task{[](const Context& ctx) {
        ctx.wait();
        return tui::Message();
      }};
    }
    if (line.starts_with("print ")) return tui::Print{line.substr(6)};
    if (line.starts_with("status ")) {
      status_ = line.substr(7);
      return {};
    }
    if (line.starts_with("hand ")) {
      std::string script = line.substr(5);
      return tui::sequence({tui::Print{echo}, tui::HandOver{[script] { return tui::Message(HandedBack{run_shell(script)}); }}});
    }
    return tui::Print{echo};
  }

  tui::LineInput input_;
  std::string status_;
};

}  // namespace

int main() {
  auto trap = sys::SignalTrap::open({SIGTERM, SIGHUP});
  if (!trap) return 2;
  Context root = Context::background().with_cancel();
  Context watch = root.with_cancel();
  int caught = 0;
  std::thread watcher([&] {
    if (auto s = (*trap)->wait(watch)) {
      caught = *s;
      root.cancel(Error("received signal " + std::to_string(*s)));
    }
  });

  io::FdReader in(STDIN_FILENO);
  io::FdWriter out(STDOUT_FILENO);
  Toy toy;
  Status st = tui::run(root, toy, in, out);
  watch.cancel();
  watcher.join();

  std::string report = st ? "result: ok" : "result: " + st.error().text();
  report += " pastes=" + std::to_string(toy.pastes) + " edits=" + std::to_string(toy.edits) +
            " frames=" + std::to_string(toy.frames) + " length=" + std::to_string(toy.last_length) + "\n";
  (void)out.write(report);
  if (caught != 0) return 128 + caught;
  return st ? 0 : 1;
}
