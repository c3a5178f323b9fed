#include "internal/command/terminal/terminal_connection.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <thread>

#include "internal/command/terminal/terminal_ticket.hpp"

namespace vorn::command {

void TerminalWaker::poke() {
  {
    std::lock_guard lock(mu);
    pending = true;
  }
  cv.notify_all();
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

bool TerminalInput::wait_room(std::unique_lock<std::mutex>& lock, const Context& stop,
                              const std::function<bool()>& room) {
  room_.wait(lock, [&] { return room() || stop.done(); });
  return room();
}

Context::Subscription TerminalInput::wake_on(const Context& stop) {
  // Taken before the queue's lock: a context that has ended runs this at once.
  return stop.on_done([this] {
    { std::lock_guard guard(mu_); }
    room_.notify_all();
  });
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
  auto sub = wake_on(stop);
  {
    std::unique_lock lock(mu_);
    if (!wait_room(lock, stop, [this] { return chunks_.size() < kChunkSlots; })) return false;
    chunks_.push_back(std::move(chunk));
  }
  wake();
  return true;
}

bool TerminalInput::push_error(Error err, const Context& stop) {
  auto sub = wake_on(stop);
  {
    std::unique_lock lock(mu_);
    if (!wait_room(lock, stop, [this] { return !error_.has_value(); })) return false;
    error_ = std::move(err);
  }
  wake();
  return true;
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
  room_.notify_all();
  return chunk;
}

std::optional<Error> TerminalInput::take_error() {
  std::optional<Error> err;
  {
    std::lock_guard lock(mu_);
    err.swap(error_);
  }
  if (err) room_.notify_all();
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

constexpr std::size_t kFrameSlots = 32;

using Clock = Context::Clock;

// The frame reader's side of one connection, guarded by the waker's mutex.
struct FrameQueue {
  std::shared_ptr<TerminalWaker> waker = std::make_shared<TerminalWaker>();
  std::deque<Result<TerminalFrame>> frames;
  bool stopped = false;

  // Waits for room; false once the connection stopped.
  bool hand_over(Result<TerminalFrame> entry) {
    {
      std::unique_lock lock(waker->mu);
      waker->cv.wait(lock, [&] { return stopped || frames.size() < kFrameSlots; });
      if (stopped) return false;
      frames.push_back(std::move(entry));
      waker->pending = true;
    }
    waker->cv.notify_all();
    return true;
  }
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
  FrameWriter(TerminalSocket& socket, std::chrono::milliseconds ttl) : socket_(socket), ttl_(ttl) {}

  Status write(std::uint8_t type, std::string_view payload) {
    const std::string frame = encode_terminal_frame(type, payload);
    std::lock_guard lock(mu_);
    // The deadline bounds the write, not the command's context: a detach frame
    // still goes out after a cancellation.
    return socket_.write_binary(Context::background(), frame, Clock::now() + ttl_);
  }

 private:
  TerminalSocket& socket_;
  std::chrono::milliseconds ttl_;
  std::mutex mu_;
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

  auto dialled = c.dial ? c.dial(c.ctx, c.address) : fail("terminal dialer missing");
  if (!dialled) {
    return end(TerminalOutcomeKind::kDisconnect, 0, redact_url_query(dialled.error().text(), c.address));
  }
  TerminalSocket& socket = **dialled;

  FrameQueue queue;
  TerminalWaker& waker = *queue.waker;
  std::thread reader([&] { read_terminal_frames(socket, queue); });
  if (c.input != nullptr) c.input->set_waker(queue.waker);
  auto cancel_sub = c.ctx.on_done([&waker] { waker.poke(); });

  struct Teardown {
    FrameQueue& queue;
    TerminalSocket& socket;
    std::thread& reader;
    TerminalInput* input;
    ~Teardown() {
      if (input != nullptr) input->set_waker(nullptr);
      {
        std::lock_guard lock(queue.waker->mu);
        queue.stopped = true;
      }
      queue.waker->cv.notify_all();
      socket.abort();
      reader.join();
    }
  } teardown{queue, socket, reader, c.input};

  FrameWriter writer(socket, write_ttl);
  auto send_resize = [&] {
    const TerminalSize size = c.console_size ? c.console_size() : TerminalSize{};
    (void)writer.write(terminal_frame::kResize, terminal_resize_payload(size.columns, size.rows));
  };
  auto input_write_failed = [&](const Error& err) {
    c.unsent.clear();
    c.unsent_bytes = 0;
    return end(TerminalOutcomeKind::kError, 1,
               "terminal input write failed and may have been partially written: " + err.text());
  };
  // Sends the oldest unsent chunk and forgets it.
  auto send_oldest = [&]() -> Status {
    if (auto st = writer.write(terminal_frame::kInput, c.unsent.front()); !st) return st;
    c.unsent_bytes -= c.unsent.front().size() + kTerminalFrameHeader;
    c.unsent.pop_front();
    return ok();
  };

  auto timer_at = Clock::now() + attach_limit;
  auto tick_at = Clock::now() + keep_alive;

  enum Source { kFrame, kChunk, kInputError, kResize, kTick, kTimer, kCancel, kSources };
  std::size_t turn = 0;

  for (;;) {
    while (attached && !c.unsent.empty()) {
      if (auto st = send_oldest(); !st) return input_write_failed(st.error());
    }

    // The first ready source, starting from a different one each time so that
    // none starves the others.
    std::optional<Result<TerminalFrame>> frame;
    std::optional<std::string> chunk;
    std::optional<Error> input_error;
    int ready = -1;
    {
      std::lock_guard lock(waker.mu);
      waker.pending = false;
    }
    const auto now = Clock::now();
    for (std::size_t i = 0; i < kSources && ready < 0; ++i) {
      const auto source = static_cast<Source>((turn + i) % kSources);
      switch (source) {
        case kFrame: {
          std::lock_guard lock(waker.mu);
          if (!queue.frames.empty()) {
            frame.emplace(std::move(queue.frames.front()));
            queue.frames.pop_front();
            ready = source;
          }
          break;
        }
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
        case kCancel:
          if (c.ctx.done()) ready = source;
          break;
        case kSources:
          break;
      }
    }
    turn = (turn + 1) % kSources;
    if (ready < 0) {
      std::unique_lock lock(waker.mu);
      waker.cv.wait_until(lock, std::min(tick_at, timer_at),
                          [&] { return waker.pending || !queue.frames.empty(); });
      continue;
    }
    if (ready == kFrame) waker.cv.notify_all();  // the reader may wait for room

    switch (static_cast<Source>(ready)) {
      case kFrame: {
        if (!*frame) return end(TerminalOutcomeKind::kDisconnect, 0, frame->error().text());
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
        send_resize();
        break;
      }
      case kChunk: {
        std::string_view kept = *chunk;
        const auto key = kept.find(kTerminalDetachKey);
        if (key != std::string_view::npos) kept = kept.substr(0, key);
        if (!kept.empty()) {
          if (c.unsent_bytes + kept.size() + kTerminalFrameHeader > kTerminalUnsentLimit) {
            (void)writer.write(terminal_frame::kDetach, "");
            return end(TerminalOutcomeKind::kDetach, 1,
                       "terminal input buffer filled while reconnecting or backpressured");
          }
          c.unsent.emplace_back(kept);
          c.unsent_bytes += kept.size() + kTerminalFrameHeader;
        }
        if (key == std::string_view::npos) break;
        if (attached && !c.unsent.empty()) {
          if (auto st = send_oldest(); !st) return input_write_failed(st.error());
        }
        (void)writer.write(terminal_frame::kDetach, "");
        return end(TerminalOutcomeKind::kDetach, 0, "");
      }
      case kInputError:
        return end(TerminalOutcomeKind::kError, 1, input_error->text());
      case kResize:
        if (attached) send_resize();
        break;
      case kTick:
        // Like a ticker, missed ticks are dropped rather than sent in a burst.
        tick_at += keep_alive;
        if (tick_at <= Clock::now()) tick_at = Clock::now() + keep_alive;
        if (!writer.write(terminal_frame::kKeepAlive, "")) return end(TerminalOutcomeKind::kDisconnect, 0, "");
        break;
      case kTimer:
        return end(TerminalOutcomeKind::kDisconnect, 0,
                   attached ? "terminal stopped responding" : "terminal connection timed out");
      case kCancel:
        (void)writer.write(terminal_frame::kDetach, "");
        return end(TerminalOutcomeKind::kDetach, 130, "");
      case kSources:
        break;
    }
  }
}

}  // namespace vorn::command
