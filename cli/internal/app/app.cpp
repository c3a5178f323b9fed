#include "internal/app/app.hpp"

#include <unistd.h>

#include <algorithm>

#include "internal/app/command_helpers.hpp"
#include "internal/app/root.hpp"
#include "internal/app/shell_bootstrap.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/output/output.hpp"
#include "platform/cli/completion.hpp"
#include "platform/sys/environment.hpp"

namespace vorn::app {
namespace {

constexpr std::string_view kCommandRequired = "command is required; run vorn --help";

command::Dependencies dependencies(const SystemIO& sys) {
  return {sys.in, sys.out, sys.err, sys.input_tty, sys.output_tty, sys.error_tty, sys.env};
}

// A failed write of the dispatch's own output.
int fail_output(const SystemIO& sys, bool json, const Error& err) {
  output::Writer(*sys.out, *sys.err, json)
      .failure(output::Error{err.text(), std::string(output::code::kAPIError), 1, 0});
  return 1;
}

json::Value version_record() {
  auto info = buildinfo::current();
  return json::Value::record({{"success", info.success},
                              {"product", info.product},
                              {"version", info.version},
                              {"revision", info.revision},
                              {"released", info.released},
                              {"accountSshProtocol", info.account_ssh_protocol}});
}

int answer_version(const SystemIO& sys, bool json) {
  Status st = json ? output::write_json(*sys.out, version_record(), true)
                   : sys.out->write("vorn " + std::string(buildinfo::version()) + " (standalone CLI)\n");
  if (!st) return fail_output(sys, json, st.error());
  return 0;
}

// The shell scripts' request for candidates: answered from the tree alone, with
// nothing read, checked or printed besides, since it runs at every Tab.
int answer_completion(const std::vector<std::string>& args, const SystemIO& sys) {
  // Deferred: a Tab press builds only the commands its words walk into.
  Root root = new_root(false, dependencies(sys), command::Registration::Deferred);
  std::vector<std::string> words(args.begin() + 1, args.end());
  std::string response = cli::completion_response(cli::complete(*root.command, words));
  return sys.out->write(response) ? 0 : 1;
}

int refuse_bare(const SystemIO& sys) {
  output::Writer(*sys.out, *sys.err, false)
      .failure(output::Error{std::string(kCommandRequired), std::string(output::code::kInteractiveRequired), 1, 0});
  return 1;
}

// Bare on a console: the account shell, over a tree built once for its
// suggestions (every line it runs gets a fresh one).
int run_shell(const Context& ctx, const SystemIO& sys) {
  Root root = new_root(false, dependencies(sys));
  Status st = shell::run(ctx, *sys.in, *sys.out, *sys.err, shell_options(*root.command, sys));
  if (st) return 0;
  output::Writer(*sys.out, *sys.err, false)
      .failure(output::Error{st.error().text(), std::string(output::code::kInteractiveRequired), 1, 0});
  return 1;
}

}  // namespace

SystemIO streams() {
  static io::FdReader in(STDIN_FILENO);
  static io::FdWriter out(STDOUT_FILENO);
  static io::FdWriter err(STDERR_FILENO);
  return SystemIO{&in, &out, &err};
}

SystemIO system() {
  SystemIO sys = streams();
  sys.input_tty = io::is_console(STDIN_FILENO);
  sys.output_tty = io::is_console(STDOUT_FILENO);
  sys.error_tty = io::is_console(STDERR_FILENO);
  sys.env = sys::environment();
  return sys;
}

bool answers_at_once(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == cli::kCompleteRequest) return true;
  return args.size() == 1 && (args[0] == "--check" || args[0] == "--version");
}

int run(const Context& ctx, const std::vector<std::string>& args, const SystemIO& sys) {
  if (args.size() == 1 && args[0] == "--check") {
    if (auto st = sys.out->write("vorn ok\n"); !st) return fail_output(sys, false, st.error());
    return 0;
  }
  // Alone, the flag needs none of the scans below, which cost the whole tree.
  if (args.size() == 1 && args[0] == "--version") return answer_version(sys, false);

  if (!args.empty() && args[0] == cli::kCompleteRequest) return answer_completion(args, sys);

  if (args.empty()) {
    if (sys.input_tty && sys.output_tty) return run_shell(ctx, sys);
    return refuse_bare(sys);
  }

  // Deferred: the scans read the tree's value flags from their table, so the run
  // builds only the commands its words select.
  Root root = new_root(false, dependencies(sys), command::Registration::Deferred);
  const ValueFlags value_flags = tree_value_flags();
  std::vector<std::string> words = normalize_bare_watch(args, value_flags);
  bool json = bool_flag_before_dash(words, "--json", value_flags);
  output::Writer writer(*sys.out, *sys.err, json);

  auto scanned = command_arguments(words, value_flags);
  if (std::any_of(scanned.begin(), scanned.end(), [](const CommandArgument& a) { return a.value == "--version"; })) {
    return answer_version(sys, json);
  }

  auto invalid = [&](std::string message) {
    writer.failure(output::Error{std::move(message), std::string(output::code::kInvalidArguments), 2, 0});
    return 2;
  };
  if (auto topic = nested_help_topic(words, value_flags); !topic.empty()) return invalid("unknown help topic: " + topic);
  if (auto word = unknown_help_root(*root.command, words, value_flags); !word.empty()) {
    return invalid("unknown help topic: " + word);
  }

  Status st = root.command->execute(ctx, words);
  if (!st) {
    if (const auto* exit = st.error().find<output::ExitError>()) return exit->status;
    Error err = normalize_error(st.error());
    const auto* detail = err.find<output::Error>();
    writer.failure(*detail);
    return detail->exit_code;
  }
  if (root.help->err) return fail_output(sys, json, *root.help->err);
  return 0;
}

}  // namespace vorn::app
