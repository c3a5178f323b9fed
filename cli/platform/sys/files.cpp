/*
 * File-system helpers over POSIX calls, each failure reported through file_error as operation,
 * path and errno text. make_private_dirs recurses up through parent_dir before making each missing
 * level. finish_temporary_file runs chmod, write_all, fsync and close in order, each only while
 * the earlier steps succeeded.
 */
#include "platform/sys/files.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/io/io.hpp"

namespace vorn::sys {

Error file_error(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += io::errno_text(err);
  return Error(std::move(text));
}

std::string account_home() {
  // sysconf returns -1 when it has no limit, and 4096 is used then.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small, so it is doubled and retried. Past 1 MiB the error
    // falls through and "" is returned.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
}

std::string parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A name right under the root gets "/" rather than an empty parent.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status make_private_dirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(file_error("mkdir", dir, ENOTDIR));
  }
  std::string parent = parent_dir(dir);
  // Recursion stops at ".", at "/" or at a fixed point, so a relative "a/b" makes "a" first and
  // then "a/b".
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = make_private_dirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // errno is saved before is_dir's stat can change it. A directory made concurrently still
    // counts as success.
    int err = errno;
    if (is_dir(dir)) return ok();
    return fail(file_error("mkdir", dir, err));
  }
  return ok();
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status finish_temporary_file(int fd, const std::string& path, std::string_view data, mode_t mode) {
  Status written = ok();
  if (::fchmod(fd, mode) != 0) written = fail(file_error("chmod", path, errno));
  if (written) written = write_all(fd, path, data);
  if (written && ::fsync(fd) != 0) written = fail(file_error("sync", path, errno));
  // close runs on every path, but its error counts only when nothing failed earlier.
  int closed = ::close(fd);
  if (written && closed != 0) written = fail(file_error("close", path, errno));
  if (!written) ::unlink(path.c_str());
  return written;
}

Status write_all(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // EINTR retries the same bytes, and a short write just advances data and loops.
      if (errno == EINTR) continue;
      return fail(file_error("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace vorn::sys
