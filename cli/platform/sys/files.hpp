// The few file-system steps that the configuration file and the proxy state
// files both take: owner-only directories made on the way, whole writes, and the
// account's home directory when the environment names none.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace vorn::sys {

// "op path: reason", the shape every failed system call here reports.
Error file_error(std::string_view op, std::string_view path, int err);

// The home directory of the current user's account record, or "".
std::string account_home();

// The directory part of a path: "." without a slash, "/" for a top-level name.
std::string parent_dir(const std::string& path);

bool is_dir(const std::string& path);

// Whether anything (a file, a directory, a dangling link) has that name.
bool path_exists(const std::string& path);

// mkdir -p: every missing directory down to `dir` is made owner-only (0700);
// existing ones keep their mode. A directory made by someone else meanwhile is
// no failure.
Status make_private_dirs(const std::string& dir);

// Writes all of data to fd, retrying short writes and EINTR; a failure names `path`.
Status write_all(int fd, const std::string& path, std::string_view data);

// The temporary file of an atomic replacement, made whole: its mode set, the
// data written and synced, the descriptor closed. Closes fd on every way out;
// on a failure the file at `path` is removed too. The rename is the caller's.
Status finish_temporary_file(int fd, const std::string& path, std::string_view data, mode_t mode);

}  // namespace vorn::sys
