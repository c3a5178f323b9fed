/*
 * Runs the chat command: takes a message from the argument or reads messages line by line from
 * input, submits each as a turn of an operator conversation, and streams that turn's events until
 * it ends. ChatLifecycle splits the command's cancellation into a stream context and a submission
 * context, so a signal can stop the watching while a turn whose outcome is unknown can still be
 * cancelled at the service. ChatState carries the conversation ID, the pending turn and the event
 * cursor between submit_chat_turn, stream_chat_turn and the failure helpers. A given message runs
 * one turn; without one the loop prompts until input ends.
 */
#include "internal/command/operator/chat_command.hpp"

#include <csignal>
#include <optional>
#include <set>
#include <utility>

#include "internal/api/path_escape.hpp"
#include "internal/command/command.hpp"
#include "internal/command/operator/chat_output.hpp"
#include "internal/command/stream_error.hpp"
#include "internal/processsignal/processsignal.hpp"
#include "platform/core/env.hpp"
#include "platform/json/json.hpp"
#include "platform/net/http.hpp"

namespace vorn::command {

namespace {

using operatorapi::OperatorEvent;
using operatorapi::OperatorTurn;

// A typed message is a line; this bounds what one line may hold, far beyond
// anything typed or pasted.
constexpr std::size_t kMaxMessageLine = std::size_t{1} << 20;

// conversation_id is empty until a conversation is resumed or started; active_turn is non-empty
// while a submitted turn's outcome is unknown and names the turn the failure path cancels; cursor
// is the last event ID seen.
struct ChatState {
  std::string conversation_id;
  std::string active_turn;
  std::int64_t cursor = 0;
};

// shown records that at least one of this turn's events was written, which decides how a later
// error is reported.
struct TurnResult {
  std::string turn_id;  // "" unless the turn ended
  std::string state;
  bool shown = false;
  Status status = ok();
};

// A 4xx reply means the service refused the submission, so there is no turn left to cancel.
bool refused(const vorn::Error& err) {
  const auto* api_err = err.find<api::Error>();
  return api_err != nullptr && api_err->status_code >= 400 && api_err->status_code <= 499;
}

// The line ended, then the failure as the command ends with it: the error
// record on standard output once this turn's events were written in JSON mode.
vorn::Error chat_failure(ChatOutput& output, const output::Writer& out, bool shown, const vorn::Error& err) {
  // The partial line is ended first so that the error does not follow it on the same line.
  if (auto st = output.finish_line(); !st) return st.error();
  return streamed_error(out, shown, err);
}

// The turn whose outcome is unknown is cancelled at the service. That request
// runs under a context of its own: the cancellation it follows must not cut it
// short. A cancel that fails is the command's error and outweighs the signal's
// status, since the turn may still be running.
vorn::Error chat_cancel_failure(ChatLifecycle& life, ChatState& state, ChatOutput& output, const output::Writer& out,
                                const api::Client& client, bool shown, const vorn::Error& err) {
  // Taking and clearing the turn in one step means it is cancelled at most once.
  std::string turn = std::exchange(state.active_turn, std::string());
  if (!turn.empty()) {
    auto cancelled = operatorapi::cancel_operator_turn(Context::background(), client, turn);
    if (!cancelled) {
      // Records on the stream context that cleanup did not finish.
      processsignal::mark_cleanup_failed(life.stream());
      vorn::Error normalised = command_error(cancelled.error());
      // Defaults for when the normalised error carries no output::Error: the API error code, with
      // the error's text as its message.
      output::Error detail{"", std::string(output::code::kAPIError), 1, 0};
      if (const auto* e = normalised.find<output::Error>()) detail = *e;
      else detail.message = normalised.text();
      detail.message = "operator turn cancellation was not confirmed: " + detail.message;
      return chat_failure(output, out, shown, output::make_error(std::move(detail)));
    }
  }
  return chat_failure(output, out, shown, err);
}

vorn::Error chat_interrupted(ChatLifecycle& life, ChatState& state, ChatOutput& output, const output::Writer& out,
                             const api::Client& client, bool shown) {
  return chat_cancel_failure(life, state, output, out, client, shown, canceled_error());
}

vorn::Error chat_submission_failure(ChatLifecycle& life, ChatState& state, ChatOutput& output,
                                    const output::Writer& out, const api::Client& client, const vorn::Error& err) {
  // A refused submission leaves nothing to cancel; an interrupt during that submission still ends
  // as a plain cancellation.
  if (refused(err)) {
    state.active_turn.clear();
    if (life.interrupted()) return canceled_error();
    return chat_failure(output, out, false, err);
  }
  // After a terminating signal the submission itself was cancelled, and the command ends at once
  // without cancelling the turn; otherwise the submission may have reached the service, so the
  // turn is cancelled.
  if (life.detached()) return canceled_error();
  return chat_cancel_failure(life, state, output, out, client, false, err);
}

Result<OperatorTurn> submit_chat_turn(const Context& ctx, const api::Client& client, ChatState& state,
                                      const ChatOptions& options, std::string_view message, std::string_view turn_id) {
  if (!state.conversation_id.empty()) {
    // A conversation this run started got its computer when it started.
    std::string_view computer = options.conversation.empty() ? std::string_view() : options.computer;
    return operatorapi::send_operator_message(ctx, client, state.conversation_id, message, turn_id, computer);
  }
  auto started = operatorapi::start_operator_conversation(
      ctx, client, operatorapi::operator_conversation_title(message), message, turn_id, options.computer);
  if (!started) return fail(started.error());
  state.conversation_id = started->conversation.id;
  return std::move(started->turn);
}

TurnResult stream_chat_turn(const Context& ctx, const api::Client& client, ChatOutput& output, ChatState& state,
                            const OperatorTurn& turn, const operatorapi::OperatorStreamSeams& seams) {
  TurnResult result;
  bool seen = false;
  std::set<std::int64_t> rendered;
  // A reset restarts the cursor at 0; if this turn's events were already seen, the output is told
  // to expect them again.
  auto on_reset = [&]() -> Status {
    state.cursor = 0;
    if (seen) return output.reset_for_replay();
    return ok();
  };
  auto on_event = [&](const OperatorEvent& event) -> Result<bool> {
    // The cursor follows every event, other turns' included, so the watch resumes after it.
    state.cursor = event.id;
    if (event.turn_id != turn.id) return false;
    seen = true;
    // An event ID already rendered, as in a replay after a reset, is not rendered again.
    if (!rendered.insert(event.id).second) return false;
    result.shown = true;
    if (auto st = output.event(event); !st) return fail(st.error());
    if (event.kind != "terminal") return false;
    auto terminal = operatorapi::decode_operator_terminal(event.payload);
    if (!terminal) return fail(operatorapi::invalid_operator_stream("invalid terminal event"));
    // A terminal event that will be retried leaves the turn open and the watch going.
    if (terminal->retrying) return false;
    state.active_turn.clear();
    result.turn_id = turn.id;
    result.state = terminal->state;
    // true only for the turn's final terminal event, after active_turn is cleared so that no
    // cancel is attempted.
    return true;
  };
  result.status =
      operatorapi::watch_operator_events(ctx, client, state.conversation_id, state.cursor, on_reset, on_event, seams);
  return result;
}

// "You: " and one line, trimmed; none at the end of input with nothing typed.
Result<std::optional<std::string>> prompt_chat_message(net::LineReader& lines, io::Writer& prompt) {
  if (auto st = prompt.write("You: "); !st) return fail(st.error());
  auto line = lines.next();
  if (!line) return fail(line.error());
  // End of input gives none; a blank line gives an empty string, for which the caller prompts
  // again.
  if (!line->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trim_space(**line)));
}

// SIGTERM and SIGHUP detach the command; any other signal counts as an interruption.
bool terminating(int signal) { return signal == SIGTERM || signal == SIGHUP; }

}  // namespace

ChatLifecycle::ChatLifecycle(const Context& command)
    : stream_(command.without_cancel().with_cancel()), submission_(command.without_cancel().with_cancel()) {
  // Only flags and cancellations here: the callback runs on whichever thread
  // ends the command's context.
  watcher_.emplace(command.on_done([this, command] {
    // A terminating signal cancels the submission too; anything else cancels only the stream, so a
    // pending submission finishes and its turn can then be cancelled.
    auto signal = processsignal::from_context(command);
    if (signal && terminating(*signal)) {
      detached_.store(true);
      submission_.cancel();
    } else {
      interrupted_.store(true);
    }
    stream_.cancel();
  }));
}

void ChatLifecycle::close() {
  // The watcher is dropped first, so its callback cannot run after close; then both contexts are
  // cancelled.
  watcher_.reset();
  stream_.cancel();
  submission_.cancel();
}

Status run_chat(const Context& ctx, const api::Client& client, const output::Writer& out, ChatInput input,
                const ChatSeams& seams) {
  ChatLifecycle life(ctx);
  ChatOutput output(out);
  ChatState state;
  state.conversation_id = input.options.conversation;
  io::StringReader nothing("");
  // Reading is tied to the stream context, so an interrupt ends a wait at the prompt; without
  // input the empty reader ends at once.
  io::ContextReader in(input.in != nullptr ? *input.in : nothing, life.stream());
  net::LineReader lines(in, kMaxMessageLine);
  io::Writer& prompt = input.prompt != nullptr ? *input.prompt : out.remote_stderr();

  for (;;) {
    std::string message = input.has_message ? input.message : std::string();
    // Blank lines prompt again; only end of input, which returns ok, leaves the loop without a
    // message.
    while (!input.has_message && message.empty()) {
      auto typed = prompt_chat_message(lines, prompt);
      if (!typed) return fail(typed.error());
      if (!typed->has_value()) return ok();
      message = std::move(**typed);
    }

    if (!state.conversation_id.empty()) {
      // The cursor starts at the conversation's latest event, so earlier turns' events are not
      // replayed.
      auto high_water = operatorapi::operator_event_high_water(life.stream(), client, state.conversation_id);
      if (!high_water) return fail(chat_failure(output, out, false, high_water.error()));
      state.cursor = *high_water;
    }

    auto turn_id = seams.turn_id ? seams.turn_id() : operatorapi::new_operator_turn_id();
    if (!turn_id) return fail(turn_id.error());
    // Set before submitting so that a failed or interrupted submission can still cancel the turn
    // under this ID.
    state.active_turn = *turn_id;

    auto turn = submit_chat_turn(life.submission(), client, state, input.options, message, *turn_id);
    if (!turn) return fail(chat_submission_failure(life, state, output, out, client, turn.error()));
    // The service's turn ID replaces it once the submission returns.
    state.active_turn = turn->id;
    // An interrupt that came during submission: the turn exists, so it is cancelled now rather
    // than watched.
    if (life.interrupted()) return fail(chat_interrupted(life, state, output, out, client, false));

    TurnResult result = stream_chat_turn(life.stream(), client, output, state, *turn, seams.stream);
    if (!result.status) {
      // Checked in this order: a detach ends without cancelling, an interrupt cancels the turn,
      // and any other failure is reported as it is.
      if (life.detached()) return fail(canceled_error());
      if (life.interrupted()) return fail(chat_interrupted(life, state, output, out, client, result.shown));
      return fail(chat_failure(output, out, result.shown, result.status.error()));
    }
    if (auto st = output.finish_line(); !st) return st;
    if (out.json()) {
      json::Value complete = json::Value::map({{"type", "complete"},
                                               {"success", result.state == "succeeded"},
                                               {"conversation_id", state.conversation_id},
                                               {"turn_id", result.turn_id},
                                               {"state", result.state}});
      if (auto st = output::write_json(out.remote_stdout(), complete); !st) return st;
    }
    // Any end state other than succeeded makes the command exit with status 1, after the complete
    // record.
    if (result.state != "succeeded") return fail(output::exit_error(1));
    // A message from the argument runs one turn; otherwise the loop prompts again.
    if (input.has_message) return ok();
  }
}

std::unique_ptr<cli::Command> chat_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kChat);
  cmd->args = cli::maximum_args(1);
  cmd->flags().add_string("conversation", 0, "", "Resume a conversation");
  cmd->flags().add_string("computer", 0, "", "Initial computer context");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    ChatInput input;
    input.in = deps.in;
    input.prompt = &self.err();
    input.options.conversation = std::string(trim_space(self.get_string("conversation").value_or("")));
    input.options.computer = std::string(trim_space(self.get_string("computer").value_or("")));
    // A flag that is given but blank after trimming is refused, not treated as absent.
    if (self.changed("conversation") && input.options.conversation.empty()) {
      return fail(invalid("conversation is required"));
    }
    if (self.changed("computer") && input.options.computer.empty()) return fail(invalid("computer is required"));
    if (!input.options.conversation.empty()) {
      // Refused here, with the arguments, rather than as a reply fault later.
      if (auto segment = path_segment(input.options.conversation, "conversation"); !segment) {
        return fail(segment.error());
      }
    }
    if (!args.empty()) {
      input.has_message = true;
      // The argument is trimmed, and a blank one is refused like a blank flag.
      input.message = std::string(trim_space(args[0]));
      if (input.message.empty()) return fail(invalid("message is required"));
    } else if (!deps.input_tty) {
      return fail(invalid("message is required outside an interactive terminal"));
    }
    return run(
        self, false,
        [&input](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          // input is captured by reference and moved into run_chat.
          return run_chat(c, client, out, std::move(input));
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
