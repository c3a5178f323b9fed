// A synchronous in-memory pipe between two threads.
//
// A write hands its bytes straight to the reader and returns only once all of
// them have been read, so nothing is buffered and the producer runs exactly as
// fast as the consumer: a request body fed by a producer task never holds more
// than the one write in flight. Either side can end the exchange, and so can the
// context the pipe was made under:
//   * the writer closes normally (the reader sees the end) or with an error
//     (the reader sees that error, never a clean end);
//   * the reader closes, and every pending and later write fails, which is how
//     a consumer that gave up stops its producer;
//   * the context ends, and both sides fail with its error.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"
#include "platform/io/io.hpp"

namespace vorn::io {

namespace detail {
struct PipeState;
}

class PipeReader final : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> state) : state_(std::move(state)) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() override;

  // Blocks until a write arrives, the writer closes or the context ends. After
  // the writer closed with an error, every read returns that error.
  Result<std::size_t> read(std::span<char> buf) override;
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

  // Blocks until the reader has taken all of data, the reader closes or the
  // context ends. Writes from several threads take turns, each one whole.
  Status write(std::string_view data) override;
  // The reader sees the end of the stream once it has taken what was written.
  void close();
  // The reader sees `err` instead of the end. Only the first close counts.
  void close(Error err);

 private:
  std::shared_ptr<detail::PipeState> state_;
};

struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};

// Both ends of a new pipe, closed with the context's error when it ends.
Pipe make_pipe(const Context& ctx);

}  // namespace vorn::io
