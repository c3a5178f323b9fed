// An event loop for inline terminal programs: a model that is updated by
// messages and drawn as a live area at the bottom of the normal scrollback,
// never on the alternate screen.
//
// The model answers three calls, all on the loop's thread: init() once, then
// update() for every message (keys, the window size, task results, the end of
// a hand-over), each returning at most one command, and view() before each
// frame. Commands are plain values the loop carries out, so a model's tests
// can look at them: print a block above the live area, clear the screen, quit,
// several commands in order, a task on a thread of its own whose result comes
// back as a message, and a hand-over of the terminal to something that runs on
// the loop's thread (a command line, a remote terminal).
//
// While it runs the loop holds the terminal: raw input (output processing
// kept, so "\n" still ends a line), bracketed paste, a blinking bar cursor,
// one reader thread for the input and a trap for window-size changes. Every
// way out (quit, an error, the input's end, the context's end, an exception)
// erases the live area, turns those modes off, shows the cursor, puts the
// saved terminal mode back, cancels the tasks' context and joins every task.
#pragma once

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/tui/keys.hpp"

namespace vorn::tui {

// Any value a model or a task wants to hand to update().
class Message {
 public:
  Message() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Message>>>
  Message(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: any value is a message

  template <class T>
  const T* as() const {
    return std::any_cast<T>(&value_);
  }
  template <class T>
  bool is() const {
    return as<T>() != nullptr;
  }
  bool empty() const { return !value_.has_value(); }

 private:
  std::any value_;
};

// Sent before the first frame and after each hand-over, and whenever the
// terminal's size changes.
struct WindowSize {
  int columns = 0;
  int rows = 0;
};

// A block of text printed above the live area; a line end follows it.
struct Print {
  std::string text;
};
struct ClearScreen {};
struct Quit {};
// Runs on a thread of its own under the loop's task context, which ends when
// the loop does; what it returns goes to update() (an empty message goes
// nowhere). The loop joins it before returning, so it must observe the context.
struct Task {
  std::function<Message(const Context&)> run;
};
// Runs on the loop's thread with the terminal given back: the input reader
// stopped (no byte it could read is taken), the live area erased, the modes
// off and the saved mode restored. Afterwards the loop takes the terminal
// again, starts a new line when the output left the cursor mid-line, sends the
// window size, redraws and hands what run returned to update().
struct HandOver {
  std::function<Message()> run;
};

class Command;
struct Sequence {
  std::vector<Command> steps;
};

class Command {
 public:
  using Value = std::variant<std::monostate, Print, ClearScreen, Quit, Task, HandOver, Sequence>;

  Command() = default;
  template <class T, class = std::enable_if_t<std::is_constructible_v<Value, T&&> && !std::is_same_v<std::decay_t<T>, Command>>>
  Command(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: every command kind converts

  bool none() const { return std::holds_alternative<std::monostate>(value_); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  bool is() const {
    return as<T>() != nullptr;
  }
  const Value& value() const { return value_; }
  Value& value() { return value_; }

 private:
  Value value_;
};

// The commands in order, without the empty ones; a single command stays itself.
Command sequence(std::vector<Command> steps);

struct Cursor {
  int row = 0;     // the line of the view's text
  int column = 0;  // in cells
  std::string color;  // "#RRGGBB", or empty for the terminal's own
};

struct View {
  std::string text;              // lines joined by "\n"
  std::optional<Cursor> cursor;  // none: the cursor is hidden
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Command init() { return {}; }
  virtual Command update(const Message& message) = 0;
  virtual View view() const = 0;
};

// The error returned when the terminal's input ended.
struct InputEnded {};

// Runs the model until it quits (success), the input ends (an error carrying
// InputEnded), a read or write fails or a task throws (that error), or the
// context ends (an error carrying the context's cause). The input must be an
// io::FdReader on a terminal, or it fails at once, before anything is drawn.
// The output is written as the model's text with the loop's own sequences.
Status run(const Context& ctx, Model& model, io::Reader& in, io::Writer& out);

}  // namespace vorn::tui
