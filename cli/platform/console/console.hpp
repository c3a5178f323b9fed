// The terminal behind a file descriptor: whether there is one, its size, its
// input mode, and reads of it that end when a Context does.
//
// Everything that changes a terminal's mode goes through a RawMode guard, so the
// mode the user had comes back on every way out: a normal return, an error, a
// cancellation, an exception unwinding past the guard. A guard also holds the
// termination signals' default actions off (sys::SignalHold) until the mode is
// back, so a second signal after the first cannot end the process in between.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/sys/signals.hpp"

namespace vorn::console {

// True when the descriptor is a terminal.
bool is_terminal(int fd);

// A terminal's input and output settings as they were when saved.
class Mode {
 public:
  static Result<Mode> save(int fd);
  // Puts the saved settings back on the descriptor they were read from.
  Status restore() const;
  int fd() const { return fd_; }
  const termios& settings() const { return settings_; }

 private:
  Mode(int fd, const termios& t) : fd_(fd), settings_(t) {}
  int fd_;
  termios settings_;
};

// How much of the terminal's processing a RawMode turns off.
enum class Raw {
  // Every byte as typed, no echo, no signals from keys, no output processing:
  // a remote program owns the screen and "\n" no longer returns the carriage.
  full,
  // The same for input, but output keeps its processing, so local drawing can
  // go on writing "\n" as a line end.
  input,
};

// Holds a terminal in raw mode and restores the saved mode when destroyed or
// when restore() is called, whichever comes first. Move-only.
class RawMode {
 public:
  static Result<RawMode> enter(int fd, Raw kind = Raw::full);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Restores now; later calls and the destructor then do nothing.
  Status restore();
  // The line end that returns to column 0 in this mode.
  const char* newline() const { return kind_ == Raw::full ? "\r\n" : "\n"; }

 private:
  RawMode(Mode saved, Raw kind, sys::SignalHold hold) : saved_(saved), kind_(kind), hold_(std::move(hold)) {}
  std::optional<Mode> saved_;
  Raw kind_;
  sys::SignalHold hold_;
};

// Turns echo off (for typed secrets) and restores it when destroyed.
class NoEcho {
 public:
  static Result<NoEcho> enter(int fd);
  NoEcho(NoEcho&& other) noexcept;
  NoEcho& operator=(NoEcho&&) = delete;
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  ~NoEcho();

 private:
  NoEcho(Mode saved, sys::SignalHold hold) : saved_(saved), hold_(std::move(hold)) {}
  std::optional<Mode> saved_;
  sys::SignalHold hold_;
};

struct Size {
  int columns = 0;
  int rows = 0;
};

// The terminal's size; an error when the descriptor is no terminal or the size
// cannot be read.
Result<Size> size(int fd);
// The column count, or 0 when it is unknown (no terminal, or a size of 0).
int width(int fd);

// Reads up to buf.size() bytes, waiting for the descriptor together with the
// context: when the context ends first, its error is returned and nothing is
// read. 0 means the end of the input, as for read(2).
Result<std::size_t> read(const Context& ctx, int fd, std::span<char> buf);

// Waits until the descriptor has input (true), the time passes (false) or the
// context ends (its error).
Result<bool> wait_readable(const Context& ctx, int fd, std::chrono::milliseconds timeout);

// A reader of a descriptor it does not own (standard input, usually) whose
// blocked read ends when cancel() is called from another thread, or when the
// context it was made under ends. Nothing is read once cancelled, so bytes
// typed afterwards stay for the next reader; the descriptor is never closed.
class CancelableReader final : public io::Reader {
 public:
  explicit CancelableReader(int fd, const Context& parent = Context::background())
      : fd_(fd), ctx_(parent.with_cancel()) {}
  // The context's error once cancelled.
  Result<std::size_t> read(std::span<char> buf) override;
  void cancel() const { ctx_.cancel(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  Context ctx_;
};

}  // namespace vorn::console
