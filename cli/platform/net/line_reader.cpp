#include <algorithm>

#include "platform/net/http.hpp"

namespace vorn::net {

namespace {

// Also the most asked of one read: as much as the HTTP client hands over in one
// step, so a fast stream crosses from its I/O thread in as few steps as it can.
constexpr std::size_t kInitialBuffer = 512 * 1024;

std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(io::Reader& in, std::size_t max_line)
    : in_(in), max_line_(std::max<std::size_t>(max_line, 1)), cap_(std::min(kInitialBuffer, max_line_)) {}

Result<std::optional<std::string>> LineReader::next() {
  auto line = next_view();
  if (!line) return fail(line.error());
  if (!*line) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**line));
}

Result<std::optional<std::string_view>> LineReader::next_view() {
  for (;;) {
    std::string_view pending = std::string_view(buf_).substr(pos_);
    auto nl = pending.find('\n', scanned_);
    if (nl != std::string_view::npos) {
      std::string_view line = drop_cr(pending.substr(0, nl));
      pos_ += nl + 1;
      scanned_ = 0;
      return std::optional<std::string_view>(line);
    }
    scanned_ = pending.size();
    if (err_) return fail(*err_);
    if (eof_) {
      if (pending.empty()) return std::optional<std::string_view>();
      std::string_view line = drop_cr(pending);
      pos_ = buf_.size();
      scanned_ = 0;
      return std::optional<std::string_view>(line);
    }

    // Make room: drop what was consumed, then grow only when the unfinished line
    // fills the whole buffer.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (buf_.size() >= cap_) {
      if (cap_ >= max_line_) {
        err_ = Error::with(LineTooLong{}, "bufio.Scanner: token too long");
        return fail(*err_);
      }
      cap_ = std::min(max_line_, cap_ * 2);
    }
    // Each read asks for at most kInitialBuffer, so a buffer grown large is not
    // cleared whole for every small read.
    std::size_t have = buf_.size();
    std::size_t want = std::min(cap_ - have, kInitialBuffer);
    // Grown without zero-filling: a read that returns little must not cost a
    // clear of the whole window.
    Result<std::size_t> n = std::size_t{0};
    buf_.resize_and_overwrite(have + want, [&](char* p, std::size_t) {
      n = in_.read(std::span<char>(p + have, want));
      return have + (n ? *n : 0);
    });
    if (!n) {
      err_ = n.error();
      return fail(*err_);
    }
    if (*n == 0) eof_ = true;
  }
}

}  // namespace vorn::net
