#include <sys/mman.h>

#include <algorithm>
#include <cstring>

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

// The limit in the largest unit that states it exactly.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

LineReader::LineReader(io::Reader& in, std::size_t max_line)
    : in_(in), max_line_(std::max<std::size_t>(max_line, 1)), cap_(std::min(kInitialBuffer, max_line_)) {}

LineReader::~LineReader() {
  if (buf_ != nullptr) munmap(buf_, mapped_);
}

// Anonymous pages of our own rather than the heap's: growing moves the page
// table, not the bytes, and nothing of a long line outlives the reader.
bool LineReader::grow(std::size_t size) {
  if (size <= mapped_) return true;
  void* p = buf_ == nullptr ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                            : mremap(buf_, mapped_, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  buf_ = static_cast<char*>(p);
  mapped_ = size;
  return true;
}

Result<std::optional<std::string>> LineReader::next() {
  auto line = next_view();
  if (!line) return fail(line.error());
  if (!*line) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**line));
}

Result<std::optional<std::string_view>> LineReader::next_view() {
  for (;;) {
    std::string_view pending(buf_ + pos_, end_ - pos_);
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
      pos_ = end_;
      scanned_ = 0;
      return std::optional<std::string_view>(line);
    }

    // Make room: drop what was consumed, then grow only when the unfinished line
    // fills the whole buffer.
    if (pos_ > 0) {
      std::memmove(buf_, buf_ + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ >= cap_) {
      if (cap_ >= max_line_) {
        err_ = Error::with(LineTooLong{}, "stream line of " + size_text(max_line_) + " or longer");
        return fail(*err_);
      }
      cap_ = std::min(max_line_, cap_ * 2);
    }
    if (!grow(cap_)) {
      err_ = Error("stream line buffer: " + std::string(std::strerror(errno)));
      return fail(*err_);
    }
    Result<std::size_t> n = in_.read(std::span<char>(buf_ + end_, cap_ - end_));
    if (!n) {
      err_ = n.error();
      return fail(*err_);
    }
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

}  // namespace vorn::net
