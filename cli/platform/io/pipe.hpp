// A bounded in-memory pipe of large blocks between two threads.
//
// The writer fills blocks and the reader takes them whole, so a producer and a
// consumer run side by side and hand each other a block at a time rather than
// a write at a time; at most `blocks` blocks of `block` bytes are ever held,
// whatever passes through. The writer can also be lent room in its current
// block to fill in place (reserve, commit), and the reader can be lent what a
// block holds where it lies (lend), so bytes read from a file can go to a
// socket without being copied in between. Either side can end the exchange,
// and so can the context the pipe was made under:
//   * the writer closes normally (the reader sees the end once it has taken
//     what was written) or with an error (the reader sees that error after the
//     bytes written before it, never a clean end);
//   * the reader closes, and every pending and later write fails, which is how
//     a consumer that gave up stops its producer;
//   * the context ends, and both sides fail with its error.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::io {

namespace detail {
struct PipeState;
}

// A reader that can lend the bytes it holds where they lie, sparing the copy
// into a caller's buffer (a request body sent from a pipe's blocks).
class LendingReader : public Reader {
 public:
  // Up to `max` (> 0) bytes of the stream, valid until the next call on this
  // reader; empty at the end of the stream.
  virtual Result<std::span<const char>> lend(std::size_t max) = 0;
};

struct PipeLimits {
  std::size_t block = std::size_t{1} << 20;
  std::size_t blocks = 4;
};

class PipeReader final : public LendingReader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() override;

  // Blocks until a whole block is there (or the writer closed and something
  // is left), the writer closes or the context ends. After the writer closed
  // with an error and its bytes were taken, every read returns that error.
  Result<std::size_t> read(std::span<char> buf) override;
  // As read, but the bytes stay where they are, valid until the next call.
  Result<std::span<const char>> lend(std::size_t max) override;
  // Fails every pending and later write with "write on closed pipe", and every
  // later read with "read on closed pipe". Idempotent; the destructor closes too.
  void close();

 private:
  std::shared_ptr<detail::PipeState> state_;
};

class PipeWriter final : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  // A writer dropped without close() ends the stream with an error: a producer
  // that stopped on a path nobody foresaw must not look like one that finished.
  ~PipeWriter() override;

  // Copies data into the pipe, waiting for a free block while all are full,
  // until the reader closes or the context ends. One thread writes.
  Status write(std::string_view data) override;
  // Room for up to `max` (> 0) bytes where the next write would put them,
  // waiting for a free block as write does. What is filled in is handed on by
  // commit(n); a write() before that fails, as it would put its bytes over
  // the room's.
  Result<std::span<char>> reserve(std::size_t max);
  // The first n bytes of the reserved room are part of the stream.
  void commit(std::size_t n);
  // The reader sees the end of the stream once it has taken what was written.
  void close();
  // The reader sees `err` instead of the end. Only the first close counts.
  void close(Error err);

 private:
  void finish(std::optional<Error> err);

  std::shared_ptr<detail::PipeState> state_;
};

struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

// Both ends of a new pipe, closed with the context's error when it ends.
Pipe make_pipe(const Context& ctx, PipeLimits limits = {});

}  // namespace vorn::io
