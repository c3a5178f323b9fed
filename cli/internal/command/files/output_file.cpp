#include "internal/command/files/output_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/command/command.hpp"

namespace vorn::command {

namespace {

// The reply body arrives in pieces of at most this size.
constexpr std::size_t kCopyChunk = 256 * 1024;
// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

vorn::Error local_failure(std::string_view op, const std::string& path, int err) {
  return invalid("failed to write output file: " + std::string(op) + " " + path + ": " + io::errno_text(err));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The path with the links of its last element followed, as opening it would
// follow them; a dangling link gives the name it points at.
Result<std::string> follow_links(const std::string& path) {
  std::string current = path;
  std::vector<char> buf(PATH_MAX + 1);
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return fail(local_failure("stat", path, errno));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(local_failure("readlink", path, errno));
    if (n == 0 || static_cast<std::size_t>(n) >= buf.size()) return fail(local_failure("readlink", path, ENAMETOOLONG));
    std::string target(buf.data(), static_cast<std::size_t>(n));
    if (target.front() != '/') {
      auto slash = current.rfind('/');
      target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
    current = std::move(target);
  }
  return fail(local_failure("open", path, ELOOP));
}

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<std::uint64_t> copy(io::Reader& in, int fd, const std::string& path) {
  std::vector<char> buf(kCopyChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = in.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return total;
    if (int err = write_all(fd, std::string_view(buf.data(), *n)); err != 0) {
      return fail(local_failure("write", path, err));
    }
    total += *n;
  }
}

// A fresh name beside the output; none (errno set) when no random bytes came.
std::optional<std::string> temporary_name() {
  static constexpr char hex[] = "0123456789abcdef";
  unsigned char random[8];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::nullopt;
  std::string name = ".vorn-read-";
  for (unsigned char c : random) {
    name += hex[c >> 4];
    name += hex[c & 0xF];
  }
  return name;
}

// Removes the temporary file unless it was moved into place.
struct Staged {
  int dir;
  std::string name;
  bool placed = false;
  ~Staged() {
    if (!placed && !name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
};

}  // namespace

Result<std::uint64_t> write_output_file(io::Reader& in, const std::string& path) {
  auto target = follow_links(path);
  if (!target) return fail(target.error());
  auto slash = target->rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target->substr(0, slash);
  std::string name = slash == std::string::npos ? *target : target->substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail(local_failure("open", path, EISDIR));

  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail(local_failure("open", path, errno));

  mode_t mode = 0600;
  struct stat st;
  if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(local_failure("open", path, EISDIR));
    // A link that appeared since it was followed: nothing is replaced through it.
    if (S_ISLNK(st.st_mode)) return fail(local_failure("open", path, ELOOP));
    if (!S_ISREG(st.st_mode)) {
      // A device or a FIFO is written to, as a shell redirection would; replacing
      // it would put a plain file where, say, /dev/null was.
      Fd fd(::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return fail(local_failure("open", path, errno));
      auto total = copy(in, fd.get(), path);
      if (!total) return total;
      if (::close(fd.release()) != 0) return fail(local_failure("close", path, errno));
      return total;
    }
    mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return fail(local_failure("stat", path, errno));
  }

  Staged staged{dir_fd.get(), {}};
  Fd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    auto tmp = temporary_name();
    if (!tmp) return fail(local_failure("open", path, errno));
    fd.reset(::openat(dir_fd.get(), tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      staged.name = std::move(*tmp);
    } else if (errno != EEXIST) {
      return fail(local_failure("open", path, errno));
    }
  }
  if (!fd) return fail(local_failure("open", path, EEXIST));

  auto total = copy(in, fd.get(), path);
  if (!total) return total;
  if (::fchmod(fd.get(), mode) != 0) return fail(local_failure("chmod", path, errno));
  if (::close(fd.release()) != 0) return fail(local_failure("close", path, errno));
  if (::renameat(dir_fd.get(), staged.name.c_str(), dir_fd.get(), name.c_str()) != 0) {
    return fail(local_failure("rename", path, errno));
  }
  staged.placed = true;
  return total;
}

}  // namespace vorn::command
