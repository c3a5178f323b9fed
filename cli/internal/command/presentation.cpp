/*
 * Draws a live elapsed-time line on standard error from a background thread and formats the small
 * pieces of human output that commands share: elapsed times, widths, colour choices, RFC 3339
 * timestamps and the Next hint. begin_elapsed_line fills a shared State and starts its render
 * thread. That thread redraws each tick until complete() sets finishing under the mutex, then
 * draws the final marked line and sets finished, after which complete() joins it. The destructor
 * and move assignment complete a line that is still live as a failure with its first label.
 */
#include "internal/command/presentation.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/output/output.hpp"
#include "platform/console/console.hpp"
#include "platform/style/style.hpp"

namespace vorn::command {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Ten redraws a second.
constexpr auto kTick = 100ms;
using style::kHideCursor;
using style::kShowCursor;
// Carriage return, then erase the whole line, so each redraw overwrites the previous one in place.
constexpr std::string_view kRedrawLine = "\r\x1b[2K";

}  // namespace

// Shared by ElapsedLine and its render thread. The fields above mu are set before the thread
// starts and only read after. finishing, finished, final_label and success are read and written
// under mu.
struct ElapsedLine::State {
  io::Writer* err = nullptr;
  std::string label;
  std::string newline;
  bool color = false;
  bool animate = false;
  Clock::time_point started;

  std::mutex mu;
  std::condition_variable cv;
  bool finishing = false;  // the final state is handed over
  bool finished = false;   // the final line is on the screen
  std::string final_label;
  bool success = false;
  std::thread render;

  // While running, the line reads "  elapsed  label"; at the end, "mark elapsed  label". It is
  // truncated to one column less than the width, but to no fewer than 1.
  void draw(bool final, std::string_view text, bool ok) const {
    std::string line;
    if (!final) {
      line = "  ";
    } else {
      std::string_view mark = ok ? "✓" : "✗";
      line = color ? style::Style{.foreground = std::string(ok ? palette::kGreen : palette::kRed), .bold = true}.render(mark)
                   : std::string(mark);
      line += " ";
    }
    std::string elapsed = format_elapsed(Clock::now() - started);
    line += color ? style::Style{.foreground = std::string(palette::kGrey)}.render(elapsed) : elapsed;
    line += "  ";
    line += color ? style::Style{.bold = true}.render(text) : std::string(text);
    line = style::truncate(line, std::max(1, writer_width(*err) - 1));

    std::string out;
    // Without animation only the final line is drawn, so no escape sequence is ever written.
    if (animate) out += kRedrawLine;
    out += line;
    if (final) {
      if (animate) out += kShowCursor;
      out += newline;
    }
    // The line is decoration: a failed write must not end the operation it shows.
    (void)err->write(out);
  }

  void run() {
    if (animate) {
      (void)err->write(kHideCursor);
      draw(false, label, false);
    }
    // Without animation, the cursor is not hidden and nothing is drawn until complete() hands over
    // the final state.
    std::unique_lock lock(mu);
    auto next = Clock::now() + kTick;
    while (!finishing) {
      if (!animate) {
        cv.wait(lock, [&] { return finishing; });
        break;
      }
      // wait_until returns true once finishing is set, and false on a timeout, which leads to a
      // redraw.
      if (cv.wait_until(lock, next, [&] { return finishing; })) break;
      // Drawing without the lock means a slow write does not hold up complete() while it hands
      // over the final state.
      lock.unlock();
      draw(false, label, false);
      lock.lock();
      next += kTick;
      // After a stall, keep the pace instead of catching up with a burst.
      if (auto now = Clock::now(); next < now) next = now + kTick;
    }
    // The final label and mark are copied under the lock, then drawn outside it.
    std::string text = final_label;
    bool ok = success;
    lock.unlock();
    draw(true, text, ok);
    lock.lock();
    // finished is set only after the final write, so complete() returns once the line is on the
    // screen.
    finished = true;
    cv.notify_all();
  }
};

// The start time is taken here, and begin_elapsed_line copies it into State, so elapsed time
// counts from the line's creation.
ElapsedLine::ElapsedLine() : started_(Clock::now()) {}
// A moved-from line has a null state_, so its destructor and complete() do nothing.
ElapsedLine::ElapsedLine(ElapsedLine&&) noexcept = default;

ElapsedLine& ElapsedLine::operator=(ElapsedLine&& other) noexcept {
  if (this != &other) {
    // The line being replaced is ended as a failure before this one takes over the other's state.
    if (state_) complete(state_->label, false);
    started_ = other.started_;
    state_ = std::move(other.state_);
  }
  return *this;
}

ElapsedLine::~ElapsedLine() {
  if (state_) complete(state_->label, false);
}

// After complete() joins the thread it is no longer joinable, so a second complete() returns at
// once.
bool ElapsedLine::live() const { return state_ != nullptr && state_->render.joinable(); }

void ElapsedLine::complete(std::string_view label, bool success) {
  if (!live()) return;
  {
    std::unique_lock lock(state_->mu);
    state_->final_label = output::safe_text(label);
    state_->success = success;
    state_->finishing = true;
    state_->cv.notify_all();
    // Waits for finished rather than just joining, then joins outside the lock; the thread's last
    // step only needs the lock briefly.
    state_->cv.wait(lock, [&] { return state_->finished; });
  }
  state_->render.join();
}

ElapsedLine begin_elapsed_line(std::string_view label, bool enabled, std::string newline, const Dependencies& deps) {
  ElapsedLine line;
  // Returns a line that is not live when disabled, when standard error is no console, or when
  // there is no error writer.
  if (!enabled || !deps.error_tty || deps.err == nullptr) return line;
  auto state = std::make_shared<ElapsedLine::State>();
  state->err = deps.err;
  state->label = output::safe_text(label);
  state->newline = std::move(newline);
  state->color = terminal_color_enabled(deps.error_tty, deps.env);
  // TERM "dumb" keeps the line but turns off redrawing: only the final line appears.
  state->animate = env_get(deps.env, "TERM") != "dumb";
  state->started = line.started_;
  // The thread holds a raw pointer; State lives as long as line.state_, and both the destructor
  // and move assignment complete and join before dropping it.
  state->render = std::thread([s = state.get()] { s->run(); });
  line.state_ = std::move(state);
  return line;
}

ElapsedLine begin_elapsed(std::string_view label, bool enabled, const Dependencies& deps) {
  return begin_elapsed_line(label, enabled, "\n", deps);
}

ElapsedLine begin_raw_elapsed(std::string_view label, const Dependencies& deps) {
  return begin_elapsed_line(label, true, "\r\n", deps);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  // Adding 50 ms before dividing rounds half up to a tenth: 59.96 s becomes 600 tenths, which
  // prints as "1:00.0". A negative time prints as "0:00.0".
  auto rounded = elapsed + 50ms;
  long long tenths = rounded < 0ns ? 0 : static_cast<long long>(rounded / 100ms);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld.%lld", tenths / 600, (tenths / 10) % 60, tenths % 10);
  return buf;
}

int writer_width(io::Writer& w) {
  // Only an FdWriter on a terminal with a positive column count gives a width; any other writer
  // gets 80.
  if (auto* fd = dynamic_cast<io::FdWriter*>(&w)) {
    if (console::is_terminal(fd->fd())) {
      int columns = console::width(fd->fd());
      if (columns > 0) return columns;
    }
  }
  return 80;
}

int output_width(const Dependencies& deps) { return deps.out == nullptr ? 80 : writer_width(*deps.out); }

bool terminal_color_enabled(bool console, const Env& env) {
  return console && !env_has(env, "NO_COLOR") && env_get(env, "TERM") != "dumb";
}

bool color_enabled(const Dependencies& deps) { return terminal_color_enabled(deps.output_tty, deps.env); }

style::Style styled_style(bool color, const style::Style& s) { return color ? s : s.layout_only(); }

std::string styled(bool color, const style::Style& s, std::string_view text) {
  return styled_style(color, s).render(text);
}

namespace {

// Reads `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  if (pos + static_cast<std::size_t>(n) > s.size()) return false;
  out = 0;
  for (int k = 0; k < n; ++k) {
    char c = s[pos + static_cast<std::size_t>(k)];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(n);
  return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<std::chrono::sys_time<std::chrono::minutes>> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  std::size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !literal(s, p, '-') || !digits(s, p, 2, mo) || !literal(s, p, '-') ||
      !digits(s, p, 2, d) || !literal(s, p, 'T') || !digits(s, p, 2, h) || !literal(s, p, ':') ||
      !digits(s, p, 2, mi) || !literal(s, p, ':') || !digits(s, p, 2, sec)) {
    return std::nullopt;
  }
  // A fraction may start with '.' or ','; it needs at least one digit and its value is dropped,
  // since the result is in minutes.
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    std::size_t q = p + 1;
    while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
    if (q == p + 1) return std::nullopt;
    p = q;
  }
  int offset = 0;  // minutes east of UTC
  // 'Z' means an offset of 0; lowercase 'z', a missing zone or extra text after it all fail.
  if (literal(s, p, 'Z')) {
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    // The offset must be ±hh:mm with at most 23 hours and 59 minutes, so "+0200" is rejected.
    if (!digits(s, p, 2, oh) || !literal(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // date.ok() rejects days such as Feb 30; a seconds value of 60 is rejected too.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // Subtracting the eastward offset gives UTC: 00:30-01:00 has an offset of -60, so the result is
  // 01:30 UTC.
  return sys_days(date) + hours(h) + minutes(mi) - minutes(offset);
}

std::string human_timestamp(std::string_view text) {
  using namespace std::chrono;
  auto t = parse_rfc3339(text);
  // Text that does not parse is shown as safe text instead of failing.
  if (!t) return output::safe_text(text);
  auto day = floor<days>(*t);
  year_month_day date{day};
  // The time of day is the part after the day's floor; "2025-01-31T23:30:00-01:00" shows as
  // "2025-02-01 00:30 UTC".
  hh_mm_ss<minutes> clock{*t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
  return buf;
}

std::string next_line(bool color, const std::vector<std::string>& commands) {
  std::string line = color ? style::Style{.foreground = std::string(palette::kYellow), .bold = true}.render("Next")
                           : std::string("Next");
  line += "  ";
  const std::string separator =
      color ? style::Style{.foreground = std::string(palette::kGrey)}.render(" · ") : std::string(" · ");
  // Commands past the third are dropped; an empty list gives "Next" and two blanks alone.
  const std::size_t shown = std::min<std::size_t>(commands.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) line += separator;
    std::string command = output::safe_text(commands[i]);
    line += color ? style::Style{.foreground = std::string(palette::kBlue)}.render(command) : command;
  }
  return line;
}

Status write_human_lines(io::Writer& w, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // Lines already written stay written when a later write fails.
    if (auto st = w.write(line + "\n"); !st) return st;
  }
  return ok();
}

}  // namespace vorn::command
