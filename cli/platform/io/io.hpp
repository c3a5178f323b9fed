// Byte streams with errors as values.
//
// Writer and Reader are the two interfaces every stream in vorn goes through:
// the process's standard streams (FdWriter, FdReader), strings in tests
// (StringWriter, StringReader) and, later, network bodies. FdWriter writes
// unbuffered, so each line reaches its descriptor when it is written and
// standard output and error interleave exactly as the program wrote them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/core/error.hpp"

namespace vorn::io {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// Writes to a file descriptor it does not own, retrying short writes and EINTR.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  Status write(std::string_view data) override;
  int fd() const { return fd_; }

  // From here on a write to a pipe (open for writing) or socket that cannot
  // go on (its reader has stalled) waits beside `ctx` and fails with its
  // error once it ends;
  // after that, writes are tried without waiting and what cannot go is
  // dropped, as is everything after a write that was cut short. Call once,
  // before any other thread writes.
  void end_writes_with(Context ctx);

 private:
  Status write_until_done(std::string_view data);

  int fd_;
  std::optional<Context> ctx_;
  // How a write is made without blocking: through a description of the same
  // pipe of our own, in non-blocking mode (setting that mode on the inherited
  // one would change it for every process sharing it), with MSG_DONTWAIT on a
  // socket, or, when the pipe cannot be opened again (another user's, no
  // /proc), on the inherited description with a write that is told not to
  // block (RWF_NOWAIT). Our own description is close-on-exec and never on
  // 0, 1 or 2, so no child is ever handed it as a standard stream.
  enum class Way { kPlain, kOwnDescription, kSocket, kInherited };
  Way way_ = Way::kPlain;
  int own_fd_ = -1;
  // Where a write cannot be told not to block (an older kernel), the
  // inherited way waits for room and writes at most PIPE_BUF bytes into it, which never
  // blocks a pipe's only writer.
  std::atomic<bool> small_writes_{false};
  std::atomic<bool> cut_{false};
};

// Reads from a file descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> buf) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Collects everything written; safe to share between threads.
class StringWriter final : public Writer {
 public:
  Status write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// A writer that fails every write with the given message (for testing failure paths).
class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(std::string message) : message_(std::move(message)) {}
  Status write(std::string_view) override { return fail(message_); }

 private:
  std::string message_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads up to buf.size() bytes of a descriptor it does not own, waiting in poll()
// beside the context's done descriptor: when the context ends first, its error is
// returned and nothing is read, so what arrives later stays for the next reader.
// 0 is the end of the input (a pseudo-terminal whose other side closed included).
Result<std::size_t> read(const Context& ctx, int fd, std::span<char> buf);

// Waits until the descriptor has input, a hang-up or an error the next read
// reports (true), the time passes (false; a negative timeout never passes) or the
// context ends (its error).
Result<bool> wait_readable(const Context& ctx, int fd, int timeout_ms);

// Waits until the descriptor has room for a write (or an error, or a reader's
// end, that the next write reports) or the context ends (its error).
Status wait_writable(const Context& ctx, int fd);

// A reader whose every read ends when the context does: an FdReader's descriptor
// is polled beside the context; any other reader (a string, a regular file) cannot
// block for long and is read as it is once the context is checked. The only way a
// caller-side body or standard input is read while a command may be interrupted.
class ContextReader final : public Reader {
 public:
  ContextReader(Reader& in, Context ctx) : in_(in), ctx_(std::move(ctx)) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  Reader& in_;
  Context ctx_;
};

// The detail of the failure of reading past a LimitedReader's limit.
struct LimitExceeded {
  std::size_t limit = 0;
};

// Passes at most `limit` bytes of another reader through. A stream that holds
// more fails, with a LimitExceeded, at the first read after the limit instead of
// ending there, so a caller never takes a cut stream for a whole one; the one
// byte that tells is the only one read beyond the limit. Every later read fails
// the same way.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& in, std::size_t limit) : in_(in), limit_(limit) {}
  Result<std::size_t> read(std::span<char> buf) override;
  std::size_t limit() const { return limit_; }

 private:
  Reader& in_;
  std::size_t limit_;
  std::size_t taken_ = 0;
  bool exceeded_ = false;
};

// Reads the whole stream.
Result<std::string> read_all(Reader& r);
// Reads the whole stream, which may hold at most `limit` bytes (a LimitedReader's failure otherwise).
Result<std::string> read_all(Reader& r, std::size_t limit);

// The text of an errno value, as the C library gives it ("permission denied"
// style messages are lower-cased at the first letter, as the rest of the
// system's messages are).
std::string errno_text(int err);

// True when the descriptor is an interactive terminal.
bool is_console(int fd);

}  // namespace vorn::io
