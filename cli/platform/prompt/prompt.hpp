// Interactive questions: pick one of several options, confirm yes or no, type
// one line (alone or as a group).
//
// Two ways to ask:
//   * on a terminal, a live prompt: the input terminal goes to raw mode while the
//     prompt is live (restored on every way out), keys move a cursor marker or
//     edit the line, the prompt redraws in place and, once answered, leaves one
//     line behind: the question and the answer. Keys are decoded as everywhere
//     on a terminal (platform/tui/keys.hpp), and a paste arrives marked, so its
//     line breaks never answer a prompt;
//   * line by line ("accessible"): plain text questions, numbered options and
//     typed answers, each read as one line. Used when the caller asks for it
//     (a screen reader, a dumb terminal) or when the input is no terminal.
//
// Outcomes, for every prompt:
//   * the answer;
//   * the user gave up (Esc or Ctrl-C inside a live prompt, the end of the
//     input anywhere): an error carrying `Aborted`, found with
//     err.is<prompt::Aborted>(); its text is "user aborted";
//   * the Context ended: its error, promptly when the input is a descriptor
//     (an io::FdReader, or `input_fd`). A reader without a descriptor is only
//     checked between reads.
//   * a read or write failed: that error.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::prompt {

struct Aborted {};

// The error of a prompt the user gave up: "user aborted", carrying Aborted.
Error aborted_error();
bool is_aborted(const Error& err);

// True when the environment asks for line-by-line prompts: ACCESSIBLE has a
// non-empty value, or TERM is exactly "dumb".
bool accessible_requested(const Env& env);

// Where a prompt reads and draws.
struct Terminal {
  io::Reader* in = nullptr;
  io::Writer* out = nullptr;
  // The descriptor behind `in`, for raw mode and cancellable reads; found from
  // an io::FdReader when left at -1.
  int input_fd = -1;
  // The descriptor behind `out`, for the width that long lines are cut to;
  // found from an io::FdWriter when left at -1.
  int output_fd = -1;
  bool accessible = false;
  // A line naming the keys under a live prompt. The system's prompts hide it.
  bool show_help = false;
  // Bold question and highlighted choice.
  bool color = false;
};

struct Option {
  std::string label;
  std::string value;
};

// One of the options; the cursor starts on the first option whose value is
// `initial` (the first option when none is). Returns the chosen value.
// Keys: up/down (also k/j, Ctrl-P/Ctrl-N, Tab), Enter; a digit moves to that option.
Result<std::string> select(const Context& ctx, const Terminal& term, std::string_view title,
                           std::span<const Option> options, std::string_view initial);

struct ConfirmSpec {
  std::string title;
  std::string affirmative = "Yes";
  std::string negative = "No";
  bool initial = false;
};

// Yes (true) or no. Keys: left/right (also h/l, Tab) and Enter; y and n answer at once.
Result<bool> confirm(const Context& ctx, const Terminal& term, const ConfirmSpec& spec);

// Refuses a value with an error whose text is shown under the field.
using Validate = std::function<Status(std::string_view value)>;

struct InputSpec {
  std::string title;
  std::string placeholder;  // a hint shown while the field is empty; never the answer
  Validate validate;        // none: any value is accepted
  bool secret = false;      // typed characters are not shown
};

// One line of text, as typed (not trimmed); Enter submits when the validation
// accepts the value, and otherwise shows its message and keeps the field. A
// paste is typed text, secret or not, up to its first line break (tabs become
// blanks); the other prompts pass over pastes.
Result<std::string> input(const Context& ctx, const Terminal& term, const InputSpec& spec);

// The fields one after another; the values in the fields' order. Aborting any
// field aborts the group.
Result<std::vector<std::string>> group(const Context& ctx, const Terminal& term, std::span<const InputSpec> fields);

}  // namespace vorn::prompt
