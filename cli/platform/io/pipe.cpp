#include "platform/io/pipe.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace vorn::io {

namespace detail {

struct Block {
  std::unique_ptr<char[]> data;
  std::size_t begin = 0;  // the first byte the reader has not taken
  std::size_t end = 0;    // one past the last byte written
};

struct PipeState {
  const PipeLimits limits;
  std::mutex mu;
  std::condition_variable reader_cv;
  std::condition_variable writer_cv;
  // Blocks handed to the reader, oldest first. The front one may have been
  // lent already; it is reused only at the reader's next call.
  std::deque<Block> ready;
  std::vector<std::unique_ptr<char[]>> spare;
  std::size_t made = 0;
  bool reader_closed = false;
  bool writer_closed = false;
  std::optional<Error> writer_error;
  std::optional<Error> canceled;
  // Set with reader_closed or canceled, so a write that needs no new block
  // learns it without the lock.
  std::atomic<bool> stopped{false};

  // The writer's own: filled without the lock, handed over whole.
  Block current;
  bool reserved = false;

  Context ctx;
  // Last: made once everything the callback touches exists (it runs at once
  // when the context has ended already), and unregistered first, waiting for a
  // callback running on another thread, before those members go away.
  Context::Subscription on_done;

  PipeState(Context c, PipeLimits l)
      : limits{std::max<std::size_t>(l.block, 1), std::max<std::size_t>(l.blocks, 1)},
        ctx(std::move(c)),
        on_done(ctx.on_done([this] { cancel(); })) {}

  void cancel() {
    {
      std::lock_guard lock(mu);
      if (!canceled) canceled = ctx.err().value_or(canceled_error());
      stopped = true;
    }
    reader_cv.notify_all();
    writer_cv.notify_all();
  }

  // Under the lock: the front block, once the reader has taken all of it, goes
  // back to the writer.
  void settle() {
    if (ready.empty() || ready.front().begin < ready.front().end) return;
    spare.push_back(std::move(ready.front().data));
    ready.pop_front();
    writer_cv.notify_one();
  }
};

}  // namespace detail

namespace {

Error closed_pipe_write() { return Error("write on closed pipe"); }
Error closed_pipe_read() { return Error("read on closed pipe"); }

// Under the lock: waits until the front block has bytes for the reader or
// nothing more can come, and says which.
Result<detail::Block*> wait_for_block(detail::PipeState& s, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (s.reader_closed) return fail(closed_pipe_read());
    if (s.canceled) return fail(*s.canceled);
    s.settle();
    if (!s.ready.empty()) return &s.ready.front();
    if (s.writer_closed) {
      if (s.writer_error) return fail(*s.writer_error);
      return nullptr;
    }
    s.reader_cv.wait(lock);
  }
}

// The writer's: hands the current block to the reader.
void hand_over(detail::PipeState& s) {
  {
    std::lock_guard lock(s.mu);
    s.ready.push_back(std::move(s.current));
  }
  s.current = {};
  s.reader_cv.notify_one();
}

// The writer's: a free block as its current one, waiting for the reader to
// give one back when all are out.
Status take_block(detail::PipeState& s) {
  {
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.reader_closed || s.writer_closed) return fail(closed_pipe_write());
      if (s.canceled) return fail(*s.canceled);
      if (!s.spare.empty()) {
        s.current.data = std::move(s.spare.back());
        s.spare.pop_back();
        return ok();
      }
      if (s.made < s.limits.blocks) break;
      s.writer_cv.wait(lock);
    }
    ++s.made;
  }
  try {
    s.current.data = std::make_unique_for_overwrite<char[]>(s.limits.block);
  } catch (const std::bad_alloc&) {
    std::lock_guard lock(s.mu);
    --s.made;
    return fail("pipe: out of memory");
  }
  return ok();
}

Status stopped_write(detail::PipeState& s) {
  std::lock_guard lock(s.mu);
  if (s.reader_closed || s.writer_closed) return fail(closed_pipe_write());
  if (s.canceled) return fail(*s.canceled);
  return ok();
}

}  // namespace

PipeReader::~PipeReader() { close(); }

Result<std::size_t> PipeReader::read(std::span<char> buf) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  auto block = wait_for_block(s, lock);
  if (!block) return fail(block.error());
  if (*block == nullptr || buf.empty()) return std::size_t{0};
  auto& b = **block;
  std::size_t n = std::min(buf.size(), b.end - b.begin);
  std::memcpy(buf.data(), b.data.get() + b.begin, n);
  b.begin += n;
  s.settle();
  return n;
}

Result<std::span<const char>> PipeReader::lend(std::size_t max) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  auto block = wait_for_block(s, lock);
  if (!block) return fail(block.error());
  if (*block == nullptr) return std::span<const char>();
  auto& b = **block;
  std::size_t n = std::min(max, b.end - b.begin);
  std::span<const char> lent(b.data.get() + b.begin, n);
  b.begin += n;
  return lent;
}

void PipeReader::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->reader_closed = true;
    state_->stopped = true;
  }
  state_->reader_cv.notify_all();
  state_->writer_cv.notify_all();
}

PipeWriter::~PipeWriter() { close(Error("pipe writer went away before closing")); }

Status PipeWriter::write(std::string_view data) {
  if (data.empty()) return ok();
  auto& s = *state_;
  if (s.reserved) return fail("pipe: a write over reserved room");
  if (s.stopped) return stopped_write(s);
  while (!data.empty()) {
    if (!s.current.data) {
      if (auto st = take_block(s); !st) return st;
    }
    std::size_t n = std::min(data.size(), s.limits.block - s.current.end);
    char* to = s.current.data.get() + s.current.end;
    // Bytes already where they go (the rest of data read into room) stay.
    if (to != data.data()) std::memmove(to, data.data(), n);
    s.current.end += n;
    data.remove_prefix(n);
    if (s.current.end == s.limits.block) hand_over(s);
  }
  return ok();
}

Result<std::span<char>> PipeWriter::reserve(std::size_t max) {
  auto& s = *state_;
  if (s.stopped) {
    if (auto st = stopped_write(s); !st) return fail(st.error());
  }
  // Room too small for what is asked starts a new block, so a file is read
  // in large pieces; a block sent part full costs nothing but its tail.
  constexpr std::size_t kLeastRoom = 64 * 1024;
  if (s.current.data && s.limits.block - s.current.end < std::min({max, kLeastRoom, s.limits.block / 2})) hand_over(s);
  if (!s.current.data) {
    if (auto st = take_block(s); !st) return fail(st.error());
  }
  s.reserved = true;
  return std::span<char>(s.current.data.get() + s.current.end, std::min(max, s.limits.block - s.current.end));
}

void PipeWriter::commit(std::size_t n) {
  auto& s = *state_;
  s.reserved = false;
  s.current.end += std::min(n, s.limits.block - s.current.end);
  if (s.current.end == s.limits.block) hand_over(s);
}

void PipeWriter::close() { finish(std::nullopt); }

void PipeWriter::close(Error err) { finish(std::move(err)); }

void PipeWriter::finish(std::optional<Error> err) {
  if (!state_) return;
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.writer_closed) return;
    if (s.current.end > 0) s.ready.push_back(std::move(s.current));
    s.writer_closed = true;
    s.writer_error = std::move(err);
  }
  s.current = {};
  s.reader_cv.notify_all();
}

Pipe make_pipe(const Context& ctx, PipeLimits limits) {
  auto state = std::make_shared<detail::PipeState>(ctx, limits);
  return Pipe{std::make_unique<PipeReader>(state), std::make_unique<PipeWriter>(state)};
}

}  // namespace vorn::io
