// What the human output of many commands shares: the live elapsed-time line of
// long operations, the colour rule and palette, widths, the UTC timestamp form,
// the "Next" hint line and the writer of styled lines.
//
// None of it is meant for JSON mode. The console tests are enforced here as
// well: an elapsed line on a standard error that is no console draws nothing,
// and colour needs a console.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "platform/core/env.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/style/style.hpp"

namespace vorn::command {

namespace palette {
inline constexpr std::string_view kGreen = "#22C55E";   // success mark
inline constexpr std::string_view kRed = "#EF4444";     // failure mark
inline constexpr std::string_view kGrey = "#667085";    // elapsed time, separators, secondary text
inline constexpr std::string_view kBlue = "#146EF5";    // names and runnable commands
inline constexpr std::string_view kYellow = "#FFD84D";  // the word Next
}  // namespace palette

// A line on standard error that shows how long an operation has run, redrawn
// in place ten times a second, and replaced at the end by one final line with a
// success or failure mark. Only one task writes to standard error while it is
// live; the command writes nothing there until complete() returns.
//
// complete() is called exactly once on every way out. A line destroyed without
// it ends as a failure with its first label, so the cursor comes back and the
// next output starts on a fresh line.
class ElapsedLine {
 public:
  ElapsedLine();  // a line that is not live
  ElapsedLine(ElapsedLine&&) noexcept;
  ElapsedLine& operator=(ElapsedLine&&) noexcept;
  ElapsedLine(const ElapsedLine&) = delete;
  ElapsedLine& operator=(const ElapsedLine&) = delete;
  ~ElapsedLine();

  // True while a render task draws the line.
  bool live() const;
  std::chrono::steady_clock::time_point started() const { return started_; }

  // Draws the final line and returns once it is on the screen; does nothing
  // when the line is not live or was completed already.
  void complete(std::string_view label, bool success);

  struct State;

 private:
  friend ElapsedLine begin_elapsed_line(std::string_view, bool, std::string, const Dependencies&);
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<State> state_;
};

// Starts the line when `enabled` and standard error is a console; `newline` is
// written after the final line.
ElapsedLine begin_elapsed_line(std::string_view label, bool enabled, std::string newline, const Dependencies& deps);
// With "\n" after the final line.
ElapsedLine begin_elapsed(std::string_view label, bool enabled, const Dependencies& deps);
// Always enabled, with "\r\n": for a console in raw mode.
ElapsedLine begin_raw_elapsed(std::string_view label, const Dependencies& deps);

// Whole minutes, ":", two-digit seconds, ".", tenths, to the nearest tenth
// (3.2 s is "0:03.2", twelve minutes "12:00.0").
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// The columns of a console writer when they can be read and are above 0; 80
// otherwise.
int writer_width(io::Writer& w);
// The width of standard output.
int output_width(const Dependencies& deps);

// Colour for one stream: a console, no NO_COLOR entry at all (an empty value
// counts), and TERM not exactly "dumb".
bool terminal_color_enabled(bool console, const Env& env);
// The rule for standard output.
bool color_enabled(const Dependencies& deps);

// The text in the style with colour; without, only the style's layout (width
// and right padding) so that table cells keep their widths.
std::string styled(bool color, const style::Style& s, std::string_view text);
style::Style styled_style(bool color, const style::Style& s);

// An RFC 3339 date-time (fractional seconds allowed) as UTC minutes since the
// epoch; none for any other text. The test behind human_timestamp, for replies
// whose times must be valid.
std::optional<std::chrono::sys_time<std::chrono::minutes>> parse_rfc3339(std::string_view text);

// An RFC 3339 time (fractional seconds allowed) as "2025-01-31 09:05 UTC";
// any other text through safe_text.
std::string human_timestamp(std::string_view text);

// "Next", two blanks and at most the first three commands joined by " · ".
std::string next_line(bool color, const std::vector<std::string>& commands);

// Each line and a line feed, unchanged (styles kept, no escaping); the first
// write failure ends it.
Status write_human_lines(io::Writer& w, const std::vector<std::string>& lines);

}  // namespace vorn::command
