/*
 * Defines the run and exec commands, which send one command line to a computer and end with the
 * remote exit status. Both share the execution flags and build the request body with
 * execution_body. run then posts it to the buffered route and checks the single JSON reply in
 * run_buffered. exec builds a line from the words after --, can attach standard input as Base64,
 * and hands off to stream_execution. Each action checks its arguments and builds the body before
 * calling run, so argument errors send no request.
 */
#include "internal/command/exec/execution_commands.hpp"

#include <array>
#include <new>
#include <span>
#include <utility>

#include "internal/api/api.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/exec/exec_stream.hpp"
#include "internal/command/shell_quote.hpp"
#include "platform/io/base64.hpp"

namespace vorn::command {

namespace {

// uid and gid default to 0, but execution_body sends them only when given. cwd's default is sent
// whenever it is not overridden. --stdin is added only for exec.
void add_execution_flags(cli::Command& cmd, bool with_stdin) {
  auto& flags = cmd.flags();
  flags.add_int("uid", 0, 0, "Remote user id");
  flags.add_int("gid", 0, 0, "Remote group id");
  flags.add_string("cwd", 0, "/home/velkin", "Working directory");
  flags.add_string("shell", 0, "", "Shell executable");
  flags.add_string_array("env", 0, "Environment KEY=VALUE");
  if (with_stdin) flags.add_bool("stdin", 0, false, "Forward stdin");
}

// All of standard input as Base64. Running out of memory on a huge input is a
// failure like any other, not a crash.
Result<std::string> stdin_base64(io::Reader& in) {
  // Reads 64 KiB at a time until a read returns 0 bytes, and stops at once on a read error,
  // including a context error from the wrapping reader. Empty input gives an empty encoded string.
  // The catch covers both growing the data and encoding it.
  try {
    std::string data;
    std::array<char, 64 * 1024> buf{};
    for (;;) {
      auto n = in.read(std::span<char>(buf));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      data.append(buf.data(), *n);
    }
    return io::base64_encode(data);
  } catch (const std::bad_alloc&) {
    return fail("standard input is too large to forward: out of memory");
  }
}

// Every field is checked before anything is written, so a malformed reply leaves standard output
// empty. The error names the first failing field, in the order stdout, stderr, exit_code, signal.
Status run_buffered(const Context& ctx, const api::Client& client, const output::Writer& out,
                    const json::Value& body, const std::string& computer) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  auto reply = client.json(ctx, "POST", *path + "/exec", body);
  // Uses the buffered rewrite, which also explains the route's time-out.
  if (!reply) return fail(clearer_buffered_execution_error(reply.error(), computer));

  const json::Value* stdout_text = reply->find("stdout");
  if (stdout_text == nullptr || !stdout_text->is_string()) return fail(invalid_response("response.stdout"));
  const json::Value* stderr_text = reply->find("stderr");
  if (stderr_text == nullptr || !stderr_text->is_string()) return fail(invalid_response("response.stderr"));
  auto exit_code = response_integer(reply->find("exit_code"), "response.exit_code");
  if (!exit_code) return fail(exit_code.error());
  auto signal = optional_string(reply->find("signal"), "response.signal");
  if (!signal) return fail(signal.error());

  // success is true only for exit code 0, the full 64-bit code is kept, and signal is added only
  // when it is not empty.
  if (out.json()) {
    json::Value record = json::Value::record({{"success", *exit_code == 0},
                                              {"executed", true},
                                              {"stdout", stdout_text->as_string()},
                                              {"stderr", stderr_text->as_string()},
                                              {"exit_code", *exit_code}});
    if (!signal->empty()) record.set("signal", *signal);
    if (auto st = out.json_value(record); !st) return st;
  } else {
    // Human mode writes both texts raw, with no escaping and no newline added.
    if (auto st = out.remote_stdout().write(stdout_text->as_string()); !st) return st;
    if (auto st = out.remote_stderr().write(stderr_text->as_string()); !st) return st;
  }
  // A non-zero code becomes an exit error carrying remote_exit_status, so 9007199254740993 (2^53 +
  // 1, low byte 1) ends the process with 1.
  if (*exit_code == 0) return ok();
  return fail(output::exit_error(remote_exit_status(*exit_code)));
}

}  // namespace

Result<json::Value> parse_environment(const std::vector<std::string>& entries) {
  json::Value env = json::Value::map();
  for (const auto& entry : entries) {
    // Split at the first '=', so B=x=y,z gives B the value x=y,z and C= gives C an empty value;
    // set replaces an earlier entry with the same name.
    auto eq = entry.find('=');
    // A missing '=' or an empty name fails the whole list, even after valid entries.
    if (eq == std::string::npos || eq == 0) return fail(invalid("invalid environment value: " + entry));
    env.set(std::string_view(entry).substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

Result<json::Value> execution_body(const cli::Command& cmd, std::string_view command_line) {
  json::Value body = json::Value::map();
  body.set("command", command_line);
  // cwd is always sent, so an explicit empty --cwd= reaches the service as an empty string.
  body.set("cwd", cmd.get_string("cwd").value_or(std::string()));
  // Checked with changed rather than by value, so an explicit --uid 0 is still sent.
  if (cmd.changed("uid")) body.set("uid", cmd.get_int("uid").value_or(0));
  if (cmd.changed("gid")) body.set("gid", cmd.get_int("gid").value_or(0));
  if (auto shell = cmd.get_string("shell").value_or(std::string()); !shell.empty()) body.set("shell", shell);
  auto entries = cmd.get_string_array("env").value_or(std::vector<std::string>());
  if (!entries.empty()) {
    auto env = parse_environment(entries);
    if (!env) return fail(env.error());
    body.set("env", std::move(*env));
  }
  return body;
}

vorn::Error clearer_buffered_execution_error(const vorn::Error& err, std::string_view computer) {
  vorn::Error clearer = clearer_execution_error(err, computer);
  const auto* api_err = clearer.find<api::Error>();
  // The code is checked on the result of the not-running rewrite, which keeps the original code;
  // only an api::Error with code timeout gets the time-out message.
  if (api_err == nullptr || api_err->code != "timeout") return clearer;
  api::Error copy = *api_err;
  copy.message =
      "command result timed out after 180 seconds; the remote process may still be running. Use vorn exec for "
      "long-running commands";
  return api::make_error(std::move(copy));
}

std::unique_ptr<cli::Command> run_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kRun);
  cmd->long_help =
      "vorn run waits up to 180 seconds. Use vorn exec for streamed, long-running commands or vorn service run for a "
      "durable process.";
  cmd->args = cli::maximum_args(2);
  add_execution_flags(*cmd, false);
  // deps is captured by value, while the lambda handed to run refers to the local body and
  // computer by reference.
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto computer = required(args, 0, "computer");
    if (!computer) return fail(computer.error());
    auto line = required(args, 1, "command");
    if (!line) return fail(line.error());
    auto body = execution_body(self, *line);
    if (!body) return fail(body.error());
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return run_buffered(c, client, out, *body, *computer);
        },
        deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> exec_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kExec);
  cmd->args = cli::minimum_args(1);
  add_execution_flags(*cmd, true);
  cmd->flags().add_bool("shell-line", 0, false, "Interpret one argument after -- as an exact shell line");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    // The computer goes to the service as typed; the service decides what names one.
    const std::string& computer = args[0];
    // Exactly one positional, the computer, must come before --; "box ls", "-- ls" and "box x --
    // ls" all fail here.
    if (self.args_len_at_dash() != 1) return fail(invalid("command arguments must follow --"));
    std::vector<std::string> words(args.begin() + 1, args.end());
    if (words.empty()) return fail(invalid("a command is required after --"));
    std::string line;
    // With --shell-line the single word is sent untouched; otherwise shell_command joins the words
    // and quotes each one for the remote shell.
    if (self.get_bool("shell-line").value_or(false)) {
      if (words.size() != 1) return fail(invalid("--shell-line requires one command line after --"));
      line = words[0];
    } else {
      line = shell_command(words);
    }
    auto body = execution_body(self, line);
    if (!body) return fail(body.error());
    if (self.get_bool("stdin").value_or(false)) {
      // Read under the command's context, so an input that never ends does not
      // outlive Ctrl-C; any other read failure reaches the dispatch as it is.
      io::StringReader nothing("");
      // With no input stream the empty reader is used, so --stdin then sends an empty
      // stdin_base64.
      io::ContextReader in(deps.in != nullptr ? *deps.in : nothing, ctx);
      auto encoded = stdin_base64(in);
      if (!encoded) {
        // A context error, such as Ctrl-C while reading, is passed through command_error, and the
        // request is not sent.
        if (is_context_error(encoded.error())) return fail(command_error(encoded.error()));
        return fail(encoded.error());
      }
      body->set("stdin_base64", std::move(*encoded));
    }
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return stream_execution(c, client, out, *body, computer);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
