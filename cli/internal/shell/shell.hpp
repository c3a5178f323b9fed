// The account shell: bare `vorn` on a console. A prompt in the scrollback that
// runs the ordinary command tree line by line, with the account's computers
// discovered for its suggestions and `cd <computer>` into a remote terminal.
//
// The shell reaches the service and the command tree only through the three
// callbacks of Options, which the dispatch builds; everything here is the
// model of the terminal UI loop, so its tests drive it with keys and messages
// and look at the commands it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/shell/completion.hpp"
#include "internal/shell/line_parse.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/tui/line_input.hpp"
#include "platform/tui/program.hpp"

namespace vorn::shell {

// The detail of "computer not found": the service knows no computer by that name.
struct ComputerNotFound {};
Error computer_not_found();

// What discovery learnt of the account. When `loaded` is false the shell keeps
// what it shows.
struct AccountState {
  std::vector<std::string> computers;  // slugs, sorted by byte value
  bool signed_out = false;
  bool authenticated = false;
  bool loaded = false;
};

using ExecuteFn = std::function<int(const Context&, const Words&, io::Reader&, io::Writer&, io::Writer&)>;
using ValidateFn = std::function<Status(const Context&, const std::string&)>;
using DiscoverFn = std::function<AccountState(const Context&)>;

struct Options {
  bool color = false;
  int width = 0;  // 0: measured from the output
  bool signed_out = false;
  bool close_after_logout = false;
  std::vector<std::string> suggestions;
  ValueFlags value_flags;
  ExecuteFn execute;
  ValidateFn validate;
  DiscoverFn discover;
};

// Prints the brand and the hint, then runs the prompt until it quits. The input
// and output must be terminal descriptors (io::FdReader, io::FdWriter).
Status run(const Context& ctx, io::Reader& in, io::Writer& out, io::Writer& err, Options options);

// The messages of the shell's own tasks and hand-overs.
struct StartupResult {
  AccountState account;
  std::string output;
};
struct AccountResult {
  AccountState account;
  std::uint64_t sequence = 0;  // the refresh that produced it
};
struct EntryResult {
  std::string computer;
  std::uint64_t operation = 0;
  std::optional<Error> err;
};
struct CommandFinished {
  bool refresh = false;
  bool quit = false;
  int exit_code = 0;
};

struct PendingInput {
  std::string prompt;
  Words arguments;
};

// Runs one line with the interrupt trapped for it alone: Ctrl-C (or kill -INT)
// cancels the line's context with the interrupt as its cause, never the shell.
int run_line(const Context& ctx, const ExecuteFn& execute, const Words& words, io::Reader& in, io::Writer& out,
             io::Writer& err);

class ShellModel final : public tui::Model {
 public:
  ShellModel(Options options, Context ctx, io::Reader* in, io::Writer* out, io::Writer* err);

  tui::Command init() override;
  tui::Command update(const tui::Message& message) override;
  tui::View view() const override;

  // For the tests: the state the loop never reads.
  const tui::LineInput& input() const { return input_; }
  const std::vector<std::string>& history() const { return history_; }
  const std::vector<std::string>& computers() const { return computers_; }
  bool signed_out() const { return signed_out_; }
  bool startup() const { return startup_; }
  const std::optional<PendingInput>& pending() const { return pending_; }
  std::uint64_t operation() const { return operation_; }
  const CompletionState& completion() const { return completion_; }
  int width() const { return width_; }

 private:
  tui::Command key(const tui::Key& k);
  tui::Command submit();
  tui::Command submit_expanded(const std::string& line, const Words& words);
  tui::Command submit_pending(const std::string& answer);
  tui::Command submit_cd(const std::string& line, const Words& words);
  tui::Command entry_result(const EntryResult& r);
  tui::Command execute(const Words& words);
  tui::Command refresh();
  void apply(const AccountState& account);
  void history_move(int step);
  void reset_input();
  void restore_prompt();
  void resize_input();
  std::string echo(const std::string& line) const;

  Options options_;
  Context ctx_;
  io::Reader* in_;
  io::Writer* out_;
  io::Writer* err_;
  tui::LineInput input_;
  std::vector<std::string> history_;
  std::size_t cursor_ = 0;
  std::vector<std::string> computers_;
  bool signed_out_ = false;
  int width_ = 80;
  std::optional<PendingInput> pending_;
  bool startup_ = false;
  CompletionState completion_;
  std::uint64_t operation_ = 0;
  std::uint64_t refreshes_ = 0;  // refresh tasks started
  std::uint64_t applied_ = 0;    // the newest refresh whose result was applied
};

// Pieces of submission, on their own for the tests.
std::optional<PendingInput> prompt_for(const Words& expanded);
bool destructive(const Words& expanded);
// The confirmed words as they run: "--force" for the delete command, before
// the first "--" so it stays a flag.
Words confirmed_words(const Words& expanded);
bool valid_computer_name(std::string_view name);
std::vector<std::string> entry_failure_lines(const std::string& name, const Error& err,
                                             const std::vector<std::string>& computers);
std::string closest_computer(std::string_view name, const std::vector<std::string>& computers);
int edit_distance(std::string_view a, std::string_view b);

}  // namespace vorn::shell
