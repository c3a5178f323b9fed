/*
 * Runs the interactive account shell. run refuses anything but a terminal on both ends, prints the
 * brand and hint once at the measured width, then hands a ShellModel to the tui loop for the rest
 * of the session. The model keeps the input line, the completion state and the start-up flag. init
 * starts account discovery as a task, view draws through live_view, and restore_prompt resets the
 * prompt, styles and suggestions before fitting the input to the width. run_line executes one
 * command's words with Ctrl-C turned into a cancellation while it runs.
 */
#include "internal/shell/shell.hpp"

#include <csignal>
#include <thread>

#include "internal/processsignal/processsignal.hpp"
#include "internal/shell/render.hpp"
#include "platform/console/console.hpp"
#include "platform/style/style.hpp"
#include "platform/sys/signals.hpp"

namespace vorn::shell {

namespace {

constexpr int kDefaultWidth = 80;

int measured_width(const Options& options, io::Writer& out) {
  // An explicit width wins. Otherwise the terminal is asked; a writer without a file descriptor, a
  // failed query or zero columns all give 80.
  if (options.width != 0) return options.width;
  auto* fd_out = dynamic_cast<io::FdWriter*>(&out);
  if (fd_out == nullptr) return kDefaultWidth;
  auto size = console::size(fd_out->fd());
  if (!size || size->columns < 1) return kDefaultWidth;
  return size->columns;
}

bool terminal_reader(io::Reader& in) {
  auto* fd = dynamic_cast<io::FdReader*>(&in);
  return fd != nullptr && console::is_terminal(fd->fd());
}

bool terminal_writer(io::Writer& out) {
  auto* fd = dynamic_cast<io::FdWriter*>(&out);
  return fd != nullptr && console::is_terminal(fd->fd());
}

}  // namespace

Error computer_not_found() { return Error::with(ComputerNotFound{}, "computer not found"); }

ShellModel::ShellModel(Options options, Context ctx, io::Reader* in, io::Writer* out, io::Writer* err)
    : options_(std::move(options)), ctx_(std::move(ctx)), in_(in), out_(out), err_(err) {
  signed_out_ = options_.signed_out;
  // Takes the width given in the options, with 80 when it is below 1.
  width_ = options_.width < 1 ? kDefaultWidth : options_.width;
  // Start-up lasts only when there is a discovery function to run.
  startup_ = static_cast<bool>(options_.discover);
  input_.set_show_suggestions(true);
  input_.focus();
  restore_prompt();
}

tui::Command ShellModel::init() {
  if (!startup_) return {};
  return tui::Task{[discover = options_.discover, execute = options_.execute](const Context& ctx) -> tui::Message {
    StartupResult result;
    result.account = discover(ctx);
    // The "connections" listing runs only for an authenticated account, bounded to 12 seconds,
    // with empty input and both outputs captured.
    if (result.account.authenticated && execute) {
      Context limited = ctx.with_timeout(std::chrono::seconds(12));
      io::StringReader none("");
      io::StringWriter out;
      io::StringWriter err;
      (void)execute(limited, {"connections"}, none, out, err);
      limited.cancel();
      // The command's status is ignored; whatever it printed, stdout then stderr, becomes the
      // start-up output.
      std::string text = out.str() + err.str();
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      result.output = std::move(text);
    }
    return result;
  }};
}

tui::View ShellModel::view() const {
  return live_view(startup_, input_, completion_, options_.color, width_);
}

void ShellModel::reset_input() { input_.reset(); }

void ShellModel::restore_prompt() {
  input_.set_prompt(std::string(kPrompt));
  input_.set_styles(input_styles(options_.color));
  // The suggestions follow the sign-in state; when signed in, computers_ adds one cd entry per
  // computer.
  input_.set_suggestions(signed_out_ ? signed_out_suggestions()
                                     : signed_in_suggestions(options_.suggestions, computers_));
  // Comes last because the input width depends on the prompt just set.
  resize_input();
}

void ShellModel::resize_input() {
  // One column is kept back after the prompt, so at 80 columns with "vorn> " the input gets 73; it
  // never drops below 1.
  input_.set_width(std::max(1, width_ - style::display_width(input_.prompt()) - 1));
}

std::string ShellModel::echo(const std::string& line) const { return prompt_line(kPrompt, line, options_.color); }

int run_line(const Context& ctx, const ExecuteFn& execute, const Words& words, io::Reader& in, io::Writer& out,
             io::Writer& err) {
  // Returns status 1 when there is no command function or no words.
  if (!execute || words.empty()) return 1;
  // The line gets a child context of its own, so cancelling the line does not cancel the shell.
  Context line = ctx.with_cancel();
  // Only while the line runs: at the prompt Ctrl-C is a key, and an interrupt
  // from outside is caught by the shell's own trap and ignored.
  std::thread watcher;
  auto trap = sys::SignalTrap::open({SIGINT});
  if (trap) {
    watcher = std::thread([&line, t = trap->get()] {
      // The watcher cancels the line with the signal as its cause. Without a trap the command runs
      // with no Ctrl-C handling.
      if (auto signo = t->wait(line)) line.cancel(processsignal::cause_error(*signo));
    });
  }
  int status = execute(line, words, in, out, err);
  // The watcher waits on this context, so it is cancelled before the join; otherwise the join
  // could wait for a signal that never comes.
  line.cancel();
  if (watcher.joinable()) watcher.join();
  if (trap) (*trap)->stop();
  return status;
}

Status run(const Context& ctx, io::Reader& in, io::Writer& out, io::Writer& err, Options options) {
  if (!terminal_reader(in) || !terminal_writer(out)) return fail("account shell requires an interactive terminal");
  // For the shell's whole life, so an interrupt sent from outside while the
  // terminal is raw is absorbed instead of ending the process unrestored.
  // Never SIG_IGN: the commands' children would inherit it.
  auto life_trap = sys::SignalTrap::open({SIGINT});
  const int width = measured_width(options, out);
  const bool color = options.color;
  const bool signed_out = options.signed_out;
  // The brand and hint are written once, before the loop, at the width measured here; a failed
  // write ends the shell before it starts.
  if (auto st = out.write(brand(width, color) + "\n" + hint(signed_out, color) + "\n\n"); !st) return st;
  ShellModel model(std::move(options), ctx, &in, &out, &err);
  // tui::run blocks until the shell ends, and the life trap is stopped only afterwards so it
  // covers the whole session.
  Status st = tui::run(ctx, model, in, out);
  if (life_trap) (*life_trap)->stop();
  if (!st) return fail_wrap("shell stopped", st.error());
  return ok();
}

}  // namespace vorn::shell
