#include "platform/io/pipe.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace vorn::io {

namespace detail {

struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  // The part of the current write the reader has not taken yet.
  std::string_view pending;
  bool writing = false;
  bool reader_closed = false;
  bool writer_closed = false;
  std::optional<Error> writer_error;
  std::optional<Error> canceled;
  Context ctx;
  // Last: made once everything the callback touches exists (it runs at once
  // when the context has ended already), and unregistered first, waiting for a
  // callback running on another thread, before those members go away.
  Context::Subscription on_done;

  explicit PipeState(Context c) : ctx(std::move(c)), on_done(ctx.on_done([this] { cancel(); })) {}

  void cancel() {
    {
      std::lock_guard lock(mu);
      if (!canceled) canceled = ctx.err().value_or(canceled_error());
    }
    cv.notify_all();
  }
};

}  // namespace detail

namespace {

Error closed_pipe_write() { return Error("write on closed pipe"); }
Error closed_pipe_read() { return Error("read on closed pipe"); }

}  // namespace

PipeReader::~PipeReader() { close(); }

Result<std::size_t> PipeReader::read(std::span<char> buf) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.reader_closed) return fail(closed_pipe_read());
    if (s.canceled) return fail(*s.canceled);
    if (!s.pending.empty()) {
      if (buf.empty()) return 0;
      std::size_t n = std::min(buf.size(), s.pending.size());
      std::memcpy(buf.data(), s.pending.data(), n);
      s.pending.remove_prefix(n);
      if (s.pending.empty()) {
        lock.unlock();
        s.cv.notify_all();
      }
      return n;
    }
    if (s.writer_closed) {
      if (s.writer_error) return fail(*s.writer_error);
      return 0;
    }
    s.cv.wait(lock);
  }
}

void PipeReader::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->reader_closed = true;
  }
  state_->cv.notify_all();
}

PipeWriter::~PipeWriter() { close(Error("pipe writer went away before closing")); }

Status PipeWriter::write(std::string_view data) {
  if (data.empty()) return ok();
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  auto stopped = [&]() -> std::optional<Error> {
    if (s.writer_closed || s.reader_closed) return closed_pipe_write();
    if (s.canceled) return *s.canceled;
    return std::nullopt;
  };
  s.cv.wait(lock, [&] { return !s.writing || stopped(); });
  if (auto err = stopped()) return fail(*err);
  s.writing = true;
  s.pending = data;
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.pending.empty() || s.reader_closed || s.canceled; });
  bool delivered = s.pending.empty();
  s.pending = {};
  s.writing = false;
  std::optional<Error> err = delivered ? std::nullopt : stopped();
  lock.unlock();
  s.cv.notify_all();
  if (err) return fail(*err);
  return ok();
}

void PipeWriter::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->writer_closed = true;
  }
  state_->cv.notify_all();
}

void PipeWriter::close(Error err) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->writer_closed) return;
    state_->writer_closed = true;
    state_->writer_error = std::move(err);
  }
  state_->cv.notify_all();
}

Pipe make_pipe(const Context& ctx) {
  auto state = std::make_shared<detail::PipeState>(ctx);
  return Pipe{std::make_unique<PipeReader>(state), std::make_unique<PipeWriter>(state)};
}

}  // namespace vorn::io
