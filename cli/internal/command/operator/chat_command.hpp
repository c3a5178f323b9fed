// `chat`: talking with the account operator, one turn at a time.
//
// A turn is submitted over the operator's REST calls under an ID made up
// beforehand, then followed over the conversation's event stream until its
// final terminal event. Ctrl-C and termination mean different things during a
// turn: Ctrl-C stops the stream at once, lets a submission in flight finish so
// the turn is known, and cancels it at the service; termination (or a hang-up)
// abandons both and leaves whatever was submitted running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/api/api.hpp"
#include "internal/command/dependencies.hpp"
#include "internal/operatorapi/operator_client.hpp"
#include "internal/operatorapi/operator_sse.hpp"
#include "internal/output/output.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::command {

// The two contexts a chat works under. Both keep the command context's values
// (the signal state among them) but not its end; the watcher tells why the
// command context ended and sets interrupted or detached before it cancels the
// stream context, so a stream that ended for that reason is never seen
// without its flag.
class ChatLifecycle {
 public:
  explicit ChatLifecycle(const Context& command);
  ~ChatLifecycle() { close(); }
  ChatLifecycle(const ChatLifecycle&) = delete;
  ChatLifecycle& operator=(const ChatLifecycle&) = delete;

  const Context& stream() const { return stream_; }
  const Context& submission() const { return submission_; }
  bool interrupted() const { return interrupted_.load(); }
  bool detached() const { return detached_.load(); }
  void close();

 private:
  Context stream_;
  Context submission_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> detached_{false};
  std::optional<Context::Subscription> watcher_;
};

struct ChatOptions {
  std::string conversation;  // trimmed; "" for a new conversation
  std::string computer;      // trimmed
};

struct ChatInput {
  io::Reader* in = nullptr;      // where interactive messages are read
  io::Writer* prompt = nullptr;  // where "You: " goes (standard error)
  ChatOptions options;
  bool has_message = false;
  std::string message;
};

// What tests replace: the stream's waits and clock, and the making of turn IDs
// (empty: new_operator_turn_id), so a scripted stream can name the turn.
struct ChatSeams {
  operatorapi::OperatorStreamSeams stream;
  std::function<Result<std::string>()> turn_id;
};

// The whole chat: one turn with a message, else prompted turns until the end
// of input, the first failure or the first turn that did not succeed.
Status run_chat(const Context& ctx, const api::Client& client, const output::Writer& out, ChatInput input,
                const ChatSeams& seams = {});

inline constexpr cli::Summary kChat{.use = "chat [message]", .short_help = "Chat with your account operator"};
std::unique_ptr<cli::Command> chat_command(const Dependencies& deps);

}  // namespace vorn::command
