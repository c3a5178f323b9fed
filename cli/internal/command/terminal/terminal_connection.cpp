#include "internal/command/terminal/terminal_connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <thread>

#include "internal/command/terminal/terminal_ticket.hpp"

namespace vorn::command {

TerminalWaker::TerminalWaker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TerminalWaker::~TerminalWaker() {
  if (fd_ >= 0) ::close(fd_);
}

void TerminalWaker::poke() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void TerminalWaker::clear() {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
}

void TerminalWaker::wait_until(Context::Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Context::Clock::now()).count();
  if (left <= 0) return;
  pollfd p{fd_, POLLIN, 0};
  // An interrupted wait returns early; the caller looks at its sources again.
  (void)::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
}

TerminalSize terminal_size(int fd) {
  TerminalSize size;
  if (fd < 0) return size;
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 1 || ws.ws_row < 1) return size;
  return TerminalSize{ws.ws_col, ws.ws_row};
}

namespace {

class WebSocketTerminalSocket final : public TerminalSocket {
 public:
  explicit WebSocketTerminalSocket(std::unique_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}

  Result<TerminalMessage> read(const Context& ctx, std::size_t max) override {
    auto m = ws_->read(ctx, max);
    if (!m) return fail(m.error());
    return TerminalMessage{m->binary, std::move(m->data)};
  }

  Status write_binary(const Context& ctx, std::string_view data, Context::Clock::time_point deadline) override {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
    // A deadline already passed still gets a moment, so the write fails as a
    // time-out rather than as a write that was never tried.
    if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
    return ws_->write_binary(ctx, data, left);
  }

  void abort() override { ws_->abort(); }

 private:
  std::unique_ptr<net::WebSocket> ws_;
};

TerminalDialer make_dialer(std::chrono::milliseconds handshake, std::optional<net::WebSocket::Options> options) {
  return [handshake, options = std::move(options)](const Context& ctx,
                                                    const std::string& address) -> Result<std::unique_ptr<TerminalSocket>> {
    auto ws = options ? net::WebSocket::dial(ctx, address, handshake, *options)
                      : net::WebSocket::dial(ctx, address, handshake);
    if (!ws) return fail(ws.error());
    return std::unique_ptr<TerminalSocket>(std::make_unique<WebSocketTerminalSocket>(std::move(*ws)));
  };
}

}  // namespace

TerminalDialer websocket_terminal_dialer(std::chrono::milliseconds handshake) {
  return make_dialer(handshake, std::nullopt);
}

TerminalDialer websocket_terminal_dialer(std::chrono::milliseconds handshake, net::WebSocket::Options options) {
  return make_dialer(handshake, std::move(options));
}

void TerminalInput::signal_room() {
  room_seq_.fetch_add(1);
  room_seq_.notify_all();
}

bool TerminalInput::put(const Context& stop, const std::function<bool()>& try_put) {
  // The end of `stop` moves the counter too, so the wait below ends with it.
  auto sub = stop.on_done([this] { signal_room(); });
  for (;;) {
    // Read before the try, so a signal between the try and the wait is not lost.
    const std::uint32_t seen = room_seq_.load();
    {
      std::lock_guard lock(mu_);
      if (try_put()) return true;
    }
    if (stop.done()) return false;
    room_seq_.wait(seen);
  }
}

void TerminalInput::wake() {
  std::shared_ptr<TerminalWaker> waker;
  {
    std::lock_guard lock(mu_);
    waker = waker_;
  }
  if (waker) waker->poke();
}

bool TerminalInput::push_chunk(std::string chunk, const Context& stop) {
  const bool put_in = put(stop, [&] {
    if (chunks_.size() >= kChunkSlots) return false;
    chunks_.push_back(std::move(chunk));
    return true;
  });
  if (put_in) wake();
  return put_in;
}

bool TerminalInput::push_error(Error err, const Context& stop) {
  const bool put_in = put(stop, [&] {
    if (error_.has_value()) return false;
    error_ = std::move(err);
    return true;
  });
  if (put_in) wake();
  return put_in;
}

void TerminalInput::push_resize() {
  {
    std::lock_guard lock(mu_);
    resize_ = true;
  }
  wake();
}

std::optional<std::string> TerminalInput::take_chunk() {
  std::optional<std::string> chunk;
  {
    std::lock_guard lock(mu_);
    if (chunks_.empty()) return std::nullopt;
    chunk = std::move(chunks_.front());
    chunks_.pop_front();
  }
  signal_room();
  return chunk;
}

std::optional<Error> TerminalInput::take_error() {
  std::optional<Error> err;
  {
    std::lock_guard lock(mu_);
    err.swap(error_);
  }
  if (err) signal_room();
  return err;
}

bool TerminalInput::take_resize() {
  std::lock_guard lock(mu_);
  return std::exchange(resize_, false);
}

void TerminalInput::set_waker(std::shared_ptr<TerminalWaker> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

void read_terminal_input(io::Reader& input, TerminalInput& queues, const Context& stop) {
  std::string buf(TerminalInput::kReadSize, '\0');
  for (;;) {
    auto n = input.read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      queues.push_error(n.error(), stop);
      return;
    }
    if (*n == 0) {
      queues.push_error(Error::with(EndOfInput{}, "EOF"), stop);
      return;
    }
    if (!queues.push_chunk(buf.substr(0, *n), stop)) return;
  }
}

namespace {

using Clock = Context::Clock;

// The frames received and not yet handled, bounded by kTerminalQueueBytes. The
// reader thread hands over; the connection's own thread takes.
class FrameQueue {
 public:
  FrameQueue(std::shared_ptr<TerminalWaker> waker, std::function<void(std::size_t)> on_backlog)
      : waker_(std::move(waker)), on_backlog_(std::move(on_backlog)) {}

  // Waits for room; false once the connection stopped.
  bool hand_over(Result<TerminalFrame> entry) {
    const std::size_t size = cost(entry);
    {
      std::unique_lock lock(mu_);
      auto room = [&] { return stopped_ || frames_.empty() || bytes_ + size <= kTerminalQueueBytes; };
      if (!room() && on_backlog_) {
        const std::size_t queued = bytes_;
        lock.unlock();
        on_backlog_(queued);
        lock.lock();
      }
      room_.wait(lock, room);
      if (stopped_) return false;
      bytes_ += size;
      frames_.push_back(std::move(entry));
    }
    waker_->poke();
    return true;
  }

  std::optional<Result<TerminalFrame>> take() {
    std::optional<Result<TerminalFrame>> entry;
    {
      std::lock_guard lock(mu_);
      if (frames_.empty()) return std::nullopt;
      entry.emplace(std::move(frames_.front()));
      frames_.pop_front();
      bytes_ -= cost(*entry);
    }
    room_.notify_all();
    return entry;
  }

  // Wakes the reader for good when it waits for room.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    room_.notify_all();
  }

 private:
  static std::size_t cost(const Result<TerminalFrame>& entry) {
    return kTerminalFrameOverhead + (entry ? entry->payload.size() : 0);
  }

  std::shared_ptr<TerminalWaker> waker_;
  const std::function<void(std::size_t)> on_backlog_;
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<Result<TerminalFrame>> frames_;
  std::size_t bytes_ = 0;
  bool stopped_ = false;
};

void read_terminal_frames(TerminalSocket& socket, FrameQueue& queue) {
  for (;;) {
    // abort() ends a blocked read; a context here would race the cancellation
    // the connection answers with a detach frame.
    auto message = socket.read(Context::background(), kTerminalMaxMessage);
    if (!message) {
      queue.hand_over(fail(message.error()));
      return;
    }
    auto frame = decode_terminal_frame(message->binary, message->data);
    const bool malformed = !frame;
    if (!queue.hand_over(std::move(frame)) || malformed) return;
  }
}

class FrameWriter {
 public:
  explicit FrameWriter(TerminalSocket& socket) : socket_(socket) {}

  Status write(const Context& ctx, std::chrono::milliseconds limit, std::uint8_t type, std::string_view payload) {
    const std::string frame = encode_terminal_frame(type, payload);
    std::lock_guard lock(mu_);
    return socket_.write_binary(ctx, frame, Clock::now() + limit);
  }

 private:
  TerminalSocket& socket_;
  std::mutex mu_;
};

// What the connection's writes observe: a context that ends `grace` after the
// command's does. A write already on its way when the command ends is left to
// finish, since ending its context tears the WebSocket down and the detach that
// follows would then find the connection gone; a write that stays stuck is
// still torn down once the grace has run out.
class InterruptGrace {
 public:
  InterruptGrace(const Context& command, Clock::duration grace)
      : sub_(command.on_done([this, grace] {
          timer_ = Context::background().with_timeout(grace);
          timer_sub_.emplace(timer_.on_done([writes = writes_] { writes.cancel(); }));
        })) {}

  const Context& writes() const { return writes_; }

 private:
  Context writes_ = Context::background().with_cancel();
  Context timer_ = Context::background();
  std::optional<Context::Subscription> timer_sub_;
  // Last: made once what its callback sets exists (it runs at once when the
  // command has ended already), and destroyed first, waiting for a callback
  // running on another thread.
  Context::Subscription sub_;
};

template <class D>
D positive_or(D value, D fallback) {
  return value > D::zero() ? value : fallback;
}

}  // namespace

TerminalOutcome run_terminal_connection(TerminalConnection c) {
  const TerminalTimers defaults;
  const auto idle = positive_or(c.timers.idle, defaults.idle);
  const auto attach_limit = positive_or(c.timers.attach, defaults.attach);
  const auto keep_alive = positive_or(c.timers.keep_alive, defaults.keep_alive);
  const auto write_ttl = positive_or(c.timers.write, defaults.write);
  const auto detach_limit = positive_or(c.timers.detach_after_cancel, defaults.detach_after_cancel);

  bool attached = false;
  std::optional<std::uint64_t> last_output_id;
  auto end = [&](TerminalOutcomeKind kind, int exit_code, std::string message) {
    TerminalOutcome o;
    o.kind = kind;
    o.exit_code = exit_code;
    o.message = std::move(message);
    o.attached = attached;
    o.last_output_id = last_output_id;
    o.unsent = std::move(c.unsent);
    o.unsent_bytes = c.unsent_bytes;
    return o;
  };

  auto waker = std::make_shared<TerminalWaker>();
  if (!waker->ok()) return end(TerminalOutcomeKind::kError, 1, "terminal: eventfd: " + io::errno_text(errno));

  auto dialled = c.dial ? c.dial(c.ctx, c.address) : fail("terminal dialer missing");
  if (!dialled) {
    return end(TerminalOutcomeKind::kDisconnect, 0, redact_url_query(dialled.error().text(), c.address));
  }
  TerminalSocket& socket = **dialled;

  FrameQueue queue(waker, std::move(c.on_output_backlog));
  std::thread reader([&] { read_terminal_frames(socket, queue); });
  if (c.input != nullptr) c.input->set_waker(waker);
  auto cancel_sub = c.ctx.on_done([waker] { waker->poke(); });

  struct Teardown {
    FrameQueue& queue;
    TerminalSocket& socket;
    std::thread& reader;
    TerminalInput* input;
    ~Teardown() {
      if (input != nullptr) input->set_waker(nullptr);
      queue.stop();
      socket.abort();
      reader.join();
    }
  } teardown{queue, socket, reader, c.input};

  FrameWriter writer(socket);
  // An interruption holds up neither a write that has not started (it is not
  // tried) nor a stalled one (torn down once the grace is over); one on its way
  // finishes, and the detach goes out after it on the same connection.
  const InterruptGrace grace(c.ctx, detach_limit);
  auto send = [&](std::uint8_t type, std::string_view payload) -> Status {
    if (c.ctx.done()) return fail(*c.ctx.err());
    return writer.write(grace.writes(), write_ttl, type, payload);
  };
  // The command has ended: the detach still goes out, under a short limit of
  // its own and within the grace, since the console stays raw until the
  // connection is over.
  auto cancelled = [&] {
    (void)writer.write(grace.writes(), detach_limit, terminal_frame::kDetach, "");
    return end(TerminalOutcomeKind::kDetach, 130, "");
  };
  auto send_resize = [&] {
    const TerminalSize size = c.console_size ? c.console_size() : TerminalSize{};
    return send(terminal_frame::kResize, terminal_resize_payload(size.columns, size.rows));
  };
  auto input_write_failed = [&](const Error& err) {
    c.unsent.clear();
    c.unsent_bytes = 0;
    return end(TerminalOutcomeKind::kError, 1,
               "terminal input write failed and may have been partially written: " + err.text());
  };
  // Sends the oldest unsent chunk and forgets it.
  auto send_oldest = [&]() -> Status {
    if (auto st = send(terminal_frame::kInput, c.unsent.front()); !st) return st;
    c.unsent_bytes -= c.unsent.front().size() + kTerminalFrameHeader;
    c.unsent.pop_front();
    return ok();
  };

  auto timer_at = Clock::now() + attach_limit;
  auto tick_at = Clock::now() + keep_alive;

  enum Source { kFrame, kChunk, kInputError, kResize, kTick, kTimer, kSources };
  std::size_t turn = 0;

  for (;;) {
    // A write that failed because the context ended lands here as well.
    if (c.ctx.done()) return cancelled();
    while (attached && !c.unsent.empty()) {
      if (auto st = send_oldest(); !st) return c.ctx.done() ? cancelled() : input_write_failed(st.error());
    }

    // The first ready source, starting from a different one each time so that
    // none starves the others.
    std::optional<Result<TerminalFrame>> frame;
    std::optional<std::string> chunk;
    std::optional<Error> input_error;
    int ready = -1;
    waker->clear();
    const auto now = Clock::now();
    for (std::size_t i = 0; i < kSources && ready < 0; ++i) {
      const auto source = static_cast<Source>((turn + i) % kSources);
      switch (source) {
        case kFrame:
          if ((frame = queue.take())) ready = source;
          break;
        case kChunk:
          if (c.input != nullptr && (chunk = c.input->take_chunk())) ready = source;
          break;
        case kInputError:
          if (c.input != nullptr && (input_error = c.input->take_error())) ready = source;
          break;
        case kResize:
          if (c.input != nullptr && c.input->take_resize()) ready = source;
          break;
        case kTick:
          if (now >= tick_at) ready = source;
          break;
        case kTimer:
          if (now >= timer_at) ready = source;
          break;
        case kSources:
          break;
      }
    }
    turn = (turn + 1) % kSources;
    if (ready < 0) {
      // The cancellation's poke may be the one clear() took: look once more.
      if (!c.ctx.done()) waker->wait_until(std::min(tick_at, timer_at));
      continue;
    }

    switch (static_cast<Source>(ready)) {
      case kFrame: {
        if (!*frame) {
          // The WebSocket ends itself when a write outlasts the grace.
          if (c.ctx.done()) return cancelled();
          return end(TerminalOutcomeKind::kDisconnect, 0, frame->error().text());
        }
        const TerminalFrame& f = **frame;
        if (attached) {
          timer_at = Clock::now() + idle;
          auto step = handle_terminal_frame(f, last_output_id, *c.out, *c.err);
          last_output_id = step.outcome.last_output_id;
          if (step.stop) return end(step.outcome.kind, step.outcome.exit_code, std::move(step.outcome.message));
          break;
        }
        if (f.type == terminal_frame::kDisconnect) return end(TerminalOutcomeKind::kDisconnect, 0, "");
        if (f.type != terminal_frame::kAttached || !f.payload.empty()) {
          return end(TerminalOutcomeKind::kError, 1, "terminal did not confirm attachment");
        }
        attached = true;
        timer_at = Clock::now() + idle;
        if (c.on_attach) c.on_attach();
        (void)send_resize();
        break;
      }
      case kChunk: {
        std::string_view kept = *chunk;
        const auto key = kept.find(kTerminalDetachKey);
        if (key != std::string_view::npos) kept = kept.substr(0, key);
        if (!kept.empty()) {
          if (c.unsent_bytes + kept.size() + kTerminalFrameHeader > kTerminalUnsentLimit) {
            if (!send(terminal_frame::kDetach, "") && c.ctx.done()) return cancelled();
            return end(TerminalOutcomeKind::kDetach, 1,
                       "terminal input buffer filled while reconnecting or backpressured");
          }
          c.unsent.emplace_back(kept);
          c.unsent_bytes += kept.size() + kTerminalFrameHeader;
        }
        if (key == std::string_view::npos) break;
        if (attached && !c.unsent.empty()) {
          if (auto st = send_oldest(); !st) return c.ctx.done() ? cancelled() : input_write_failed(st.error());
        }
        if (!send(terminal_frame::kDetach, "") && c.ctx.done()) return cancelled();
        return end(TerminalOutcomeKind::kDetach, 0, "");
      }
      case kInputError:
        return end(TerminalOutcomeKind::kError, 1, input_error->text());
      case kResize:
        if (attached) (void)send_resize();
        break;
      case kTick:
        // Like a ticker, missed ticks are dropped rather than sent in a burst.
        tick_at += keep_alive;
        if (tick_at <= Clock::now()) tick_at = Clock::now() + keep_alive;
        if (!send(terminal_frame::kKeepAlive, "")) {
          return c.ctx.done() ? cancelled() : end(TerminalOutcomeKind::kDisconnect, 0, "");
        }
        break;
      case kTimer:
        return end(TerminalOutcomeKind::kDisconnect, 0,
                   attached ? "terminal stopped responding" : "terminal connection timed out");
      case kSources:
        break;
    }
  }
}

}  // namespace vorn::command
