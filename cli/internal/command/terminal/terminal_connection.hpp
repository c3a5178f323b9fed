// One WebSocket connection of a remote terminal, from dial to its end.
//
// The connection forwards console input, writes remote output, keeps the link
// alive and watches for silence, and returns an outcome that tells the
// reconnect loop what happened and what it must carry into the next attempt
// (the last output id and the input not yet sent). It never fails and prints
// nothing except the replay-gap warning.
//
// The socket is reached through TerminalSocket, so the connection does not care
// how messages travel; the WebSocket client is adapted to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/command/terminal/terminal_protocol.hpp"
#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"
#include "platform/net/websocket.hpp"

namespace vorn::command {

struct TerminalMessage {
  bool binary = true;
  std::string data;
};

// What the connection needs of a WebSocket connection: one reader and one writer
// may use it at the same time.
class TerminalSocket {
 public:
  virtual ~TerminalSocket() = default;
  // One whole message of at most `max` bytes; blocks until one arrives, the
  // connection fails, or abort() is called.
  virtual Result<TerminalMessage> read(const Context& ctx, std::size_t max) = 0;
  // One whole binary message, given up at the deadline or when the context ends.
  virtual Status write_binary(const Context& ctx, std::string_view data, Context::Clock::time_point deadline) = 0;
  // Closes the transport without a close handshake and wakes a blocked read.
  // Callable from any thread, more than once.
  virtual void abort() = 0;
};

// Dials the WebSocket address (no extra headers, no subprotocol).
using TerminalDialer =
    std::function<Result<std::unique_ptr<TerminalSocket>>(const Context& ctx, const std::string& address)>;

// The WebSocket client as a TerminalSocket: proxies from the environment (or
// `options`), the whole dial bounded by `handshake`, no extra headers.
TerminalDialer websocket_terminal_dialer(std::chrono::milliseconds handshake = std::chrono::milliseconds(45'000));
TerminalDialer websocket_terminal_dialer(std::chrono::milliseconds handshake, net::WebSocket::Options options);

// Every wait of a connection; tests shorten them.
struct TerminalTimers {
  std::chrono::milliseconds attach{30'000};
  std::chrono::milliseconds idle{45'000};
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds write{10'000};
  // The detach frame once the command's context has ended, and the write on
  // its way then, which must finish for the detach to follow it: the console
  // waits for both in raw mode, and further signals wait with it.
  std::chrono::milliseconds detach_after_cancel{1'000};
};

struct TerminalSize {
  std::uint32_t columns = 80;
  std::uint32_t rows = 24;
};

// The visible size of the console behind the descriptor; 80 by 24 when the
// descriptor is negative, the size cannot be read, or either value is below 1.
TerminalSize terminal_size(int fd);

// The largest unsent input, counted as the input frames it would become.
inline constexpr std::size_t kTerminalUnsentLimit = 65'536;
// The detach key, Ctrl-].
inline constexpr char kTerminalDetachKey = '\x1D';
// The largest message accepted from the service.
inline constexpr std::size_t kTerminalMaxMessage = 16 * 1024 * 1024;

// The largest output the connection holds for a console that writes slower than
// the service sends: payload bytes plus kTerminalFrameOverhead for each frame
// waiting. Beyond it the frame reader stops reading, which the WebSocket passes
// back to the service; a single message larger than this still goes through
// when nothing else waits.
inline constexpr std::size_t kTerminalQueueBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kTerminalFrameOverhead = 64;

// Wakes one waiting connection: a session queue changed, a frame arrived or
// the command's context ended. Internal to the connection; shared so a late
// poke never reaches a finished connection. A poke only writes to an eventfd,
// so it is safe from an on_done callback and from any thread, whatever that
// thread holds.
class TerminalWaker {
 public:
  TerminalWaker();
  ~TerminalWaker();
  TerminalWaker(const TerminalWaker&) = delete;
  TerminalWaker& operator=(const TerminalWaker&) = delete;

  // False when the eventfd could not be made.
  bool ok() const { return fd_ >= 0; }
  void poke();
  // Forgets the pokes so far; a later one ends the next wait at once.
  void clear();
  // Returns when poked since the last clear(), or at `until`.
  void wait_until(Context::Clock::time_point until);

 private:
  int fd_ = -1;
};

// The session's input, error and resize queues, shared by its successive
// connections. Producers block while the queue is full until it drains or
// their stop context ends.
class TerminalInput {
 public:
  static constexpr std::size_t kChunkSlots = 32;
  static constexpr std::size_t kReadSize = 32'768;

  // False when `stop` ended before there was room.
  bool push_chunk(std::string chunk, const Context& stop);
  // One slot: false when `stop` ended before there was room.
  bool push_error(Error err, const Context& stop);
  void push_resize();

  // Consumer side, for the connection.
  std::optional<std::string> take_chunk();
  std::optional<Error> take_error();
  bool take_resize();
  void set_waker(std::shared_ptr<TerminalWaker> waker);

 private:
  // Runs `try_put` under the lock until it returns true (then true) or `stop`
  // ends first (then false).
  bool put(const Context& stop, const std::function<bool()>& try_put);
  void signal_room();
  void wake();

  // Counts every chance of room and every end of a producer's stop context; a
  // producer waits for it to move. An atomic rather than a condition under mu_,
  // so the stop context's on_done callback takes no lock at all.
  std::atomic<std::uint32_t> room_seq_{0};
  std::mutex mu_;
  std::deque<std::string> chunks_;
  std::optional<Error> error_;
  bool resize_ = false;
  std::shared_ptr<TerminalWaker> waker_;
};

// The end of input, as the error the reader hands over.
struct EndOfInput {};

// The console-input reader task: reads of at most 32,768 bytes, each copied into
// a new chunk; the first read error (end of input included) goes to the error
// queue and ends the task. Returns at once when `stop` ends.
void read_terminal_input(io::Reader& input, TerminalInput& queues, const Context& stop);

struct TerminalConnection {
  Context ctx = Context::background();
  std::string address;
  TerminalDialer dial;
  io::Writer* out = nullptr;  // remote output
  io::Writer* err = nullptr;  // the replay-gap warning
  std::function<TerminalSize()> console_size;  // empty: 80 by 24
  TerminalInput* input = nullptr;
  std::deque<std::string> unsent;  // carried over from the previous connection
  std::size_t unsent_bytes = 0;
  std::function<void()> on_attach;
  TerminalTimers timers;
  // Called by the frame reader, with the bytes queued, each time it stops
  // reading until the console catches up (a test seam; it must not block).
  std::function<void(std::size_t queued)> on_output_backlog;
};

TerminalOutcome run_terminal_connection(TerminalConnection connection);

}  // namespace vorn::command
