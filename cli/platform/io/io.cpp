#include "platform/io/io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace vorn::io {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  std::string text = msg != nullptr ? msg : "unknown error";
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Status FdWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write: " + errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::size_t> FdReader::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail("read: " + errno_text(errno));
  }
}

Status StringWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  return ok();
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

Result<std::size_t> StringReader::read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> LimitedReader::read(std::span<char> buf) {
  auto exceeded = [this] {
    exceeded_ = true;
    return fail(Error::with(LimitExceeded{limit_}, "stream exceeds " + std::to_string(limit_) + " bytes"));
  };
  if (exceeded_) return exceeded();
  if (buf.empty()) return std::size_t{0};
  if (taken_ == limit_) {
    char probe;
    auto n = in_.read(std::span<char>(&probe, 1));
    if (!n) return n;
    if (*n == 0) return std::size_t{0};
    return exceeded();
  }
  auto n = in_.read(buf.first(std::min(buf.size(), limit_ - taken_)));
  if (n) taken_ += *n;
  return n;
}

Result<std::string> read_all(Reader& r, std::size_t limit) {
  LimitedReader limited(r, limit);
  return read_all(limited);
}

Result<std::string> read_all(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

bool is_console(int fd) { return ::isatty(fd) == 1; }

}  // namespace vorn::io
