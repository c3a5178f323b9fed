/*
 * Keeps one JSON state file per local port, named proxy-<port>.json, in a per-user proxy
 * directory. write_proxy_state writes a private temporary file and renames it over the final name,
 * so readers see either the old file or the new one. read_proxy_state reads a bounded regular
 * file, decodes every field and rejects a state whose local_port differs from the number in its
 * file name. proxy_states lists every state-named entry in ascending port order, marking which
 * ones are valid. remove_proxy_state_if_owned re-reads a file and unlinks it only if its pid and
 * token still match.
 */
#include "internal/command/proxy/proxy_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/port.hpp"
#include "platform/io/io.hpp"
#include "platform/sys/files.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

namespace {

// Owner read and write only, since the file holds the control token.
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kPrefix = "proxy-";
constexpr std::string_view kSuffix = ".json";
// An agent writes a few hundred bytes; anything much larger is not its file.
constexpr std::size_t kMaxStateFile = 64 * 1024;

// Strips trailing slashes from dir, keeping a lone "/", then adds each part after one separator.
// Example: join("/s//", {"a", "b"}) gives "/s/a/b", and join("/", {"x"}) gives "/x".
std::string join(std::string_view dir, std::initializer_list<std::string_view> parts) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (auto part : parts) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

// Writes the same ten members that decode requires, followed by a newline.
std::string encode(const ProxyState& s) {
  auto v = json::Value::record();
  v.set("version", s.version);
  v.set("token", s.token);
  v.set("control_port", s.control_port);
  v.set("computer_id", s.computer_id);
  v.set("computer", s.computer);
  v.set("local_port", s.local_port);
  v.set("remote_port", s.remote_port);
  v.set("pid", s.pid);
  v.set("started_at", s.started_at);
  v.set("listener_status", s.listener_status);
  std::string out = json::write(v, {.escape_html = true});
  out += '\n';
  return out;
}

// The whole file, refusing anything but a regular file of a bounded size. A
// FIFO planted under the name must not hold the reader, hence O_NONBLOCK.
std::optional<std::string> read_bounded(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Once the total would pass kMaxStateFile, the whole read fails rather than returning a
    // truncated file.
    if (data.size() + static_cast<std::size_t>(n) > kMaxStateFile) {
      ::close(fd);
      return std::nullopt;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// All ten members must be present and decode; any failure rejects the whole file.
std::optional<ProxyState> decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& v = *parsed;
  ProxyState s;
  bool good = decode_member(v, "version", s.version) && decode_member(v, "token", s.token) &&
              decode_member(v, "control_port", s.control_port) && decode_member(v, "computer_id", s.computer_id) &&
              decode_member(v, "computer", s.computer) && decode_member(v, "local_port", s.local_port) &&
              decode_member(v, "remote_port", s.remote_port) && decode_member(v, "pid", s.pid) &&
              decode_member(v, "started_at", s.started_at) && decode_member(v, "listener_status", s.listener_status);
  if (!good) return std::nullopt;
  return s;
}

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The prefix and suffix must not overlap. "proxy-.json" passes here, but the digit check in
// valid_proxy_state then refuses it.
bool state_file_name(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

}  // namespace

// The first non-blank source wins: XDG_STATE_HOME, then LOCALAPPDATA, then HOME, then the
// account's home directory, each trimmed. Example: XDG_STATE_HOME=" /s " gives
// "/s/velkin/proxies".
Result<std::string> proxy_directory(const Env& env) {
  auto trimmed = [&](std::string_view name) { return std::string(trim_space(env_get(env, name))); };
  if (auto xdg = trimmed("XDG_STATE_HOME"); !xdg.empty()) return join(xdg, {"velkin", "proxies"});
  if (auto local = trimmed("LOCALAPPDATA"); !local.empty()) return join(local, {"Velkin", "proxies"});
  std::string home = trimmed("HOME");
  if (home.empty()) home = std::string(trim_space(sys::account_home()));
  if (home.empty()) return fail("could not resolve the home directory for the proxy state directory");
  return join(home, {".local", "state", "velkin", "proxies"});
}

// Example: directory "/s/proxies" and port 8080 give "/s/proxies/proxy-8080.json".
std::string proxy_state_path(std::string_view directory, std::int64_t local_port) {
  std::string name(kPrefix);
  name += std::to_string(local_port);
  name += kSuffix;
  return join(directory, {name});
}

// The name's number must equal local_port, so a file renamed to another port is invalid. Leading
// zeros and a "+" are accepted: "proxy-+08080.json" matches 8080. A number too large for int64
// fails the parse.
bool valid_proxy_state(std::string_view base_name, const ProxyState& s) {
  std::string_view number = base_name;
  if (number.starts_with(kPrefix)) number.remove_prefix(kPrefix.size());
  if (number.ends_with(kSuffix)) number.remove_suffix(kSuffix.size());
  // Decimal digits with an optional sign, as a strict integer parse takes them.
  std::string_view digits = number;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::int64_t port = 0;
  // from_chars accepts a leading "-" but not "+", so "+" is removed here. The check above
  // guarantees number is not empty.
  std::string_view parse = number.front() == '+' ? number.substr(1) : number;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), port);
  if (ec != std::errc() || end != parse.data() + parse.size()) return false;
  return port == s.local_port && s.version == kProxyStateVersion && s.token.size() >= 24 &&
         valid_port(s.control_port) && valid_port(s.local_port) && valid_port(s.remote_port) &&
         !s.computer_id.empty() && !s.computer.empty() && !s.started_at.empty() && s.pid > 0 &&
         s.listener_status == "ready";
}

Status write_proxy_state(std::string_view directory, const ProxyState& state) {
  const std::string dir(directory);
  if (auto made = sys::make_private_dirs(dir); !made) return made;
  const std::string final_path = proxy_state_path(directory, state.local_port);
  const std::string tmp = final_path + "." + std::to_string(::getpid()) + ".tmp";
  const std::string content = encode(state);

  // A temporary file left by a dead process with our pid would make the
  // exclusive create fail; what sits there now is ours to replace, but never
  // through a link someone placed under the name.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(sys::file_error("remove", tmp, errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail(sys::file_error("open", tmp, errno));
  if (auto written = sys::finish_temporary_file(fd, tmp, content, kFileMode); !written) return written;
  // The temporary name lives in the same directory, so the rename replaces the final file in one
  // step.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    Error cause = sys::file_error("rename", tmp + " " + final_path, errno);
    ::unlink(tmp.c_str());
    return fail(std::move(cause));
  }
  return ok();
}

// Missing, unreadable, oversized, non-regular, malformed and mismatched files all give nullopt
// alike.
std::optional<ProxyState> read_proxy_state(const std::string& path) {
  auto data = read_bounded(path);
  if (!data) return std::nullopt;
  auto state = decode(*data);
  if (!state || !valid_proxy_state(base_name(path), *state)) return std::nullopt;
  return state;
}

Result<std::vector<ProxyStateRecord>> proxy_states(const std::string& directory) {
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) {
    // A directory that does not exist yet means no proxies, not an error.
    if (errno == ENOENT) return std::vector<ProxyStateRecord>{};
    return fail(sys::file_error("open", directory, errno));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared to tell the two
    // apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return fail(sys::file_error("read", directory, err));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (!state_file_name(name)) continue;
    bool dir = e->d_type == DT_DIR;
    // When the file system gives no type, lstat semantics decide. A link to a directory therefore
    // counts as a file and is listed.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!dir) names.emplace_back(name);
  }
  ::closedir(d);

  // Names are sorted first so that records with equal local_port, including invalid ones left with
  // a default state, stay in name order after the stable sort by port.
  std::sort(names.begin(), names.end());
  std::vector<ProxyStateRecord> records;
  records.reserve(names.size());
  for (const auto& name : names) {
    ProxyStateRecord r;
    r.path = join(directory, {name});
    if (auto s = read_proxy_state(r.path)) {
      r.state = std::move(*s);
      r.valid = true;
    }
    records.push_back(std::move(r));
  }
  std::stable_sort(records.begin(), records.end(), [](const ProxyStateRecord& a, const ProxyStateRecord& b) {
    return a.state.local_port < b.state.local_port;
  });
  return records;
}

// Returns false when the file is missing, invalid or now belongs to another pid or token. It also
// returns false when the file disappears between the read and the unlink.
Result<bool> remove_proxy_state_if_owned(const std::string& path, std::int64_t pid, std::string_view token) {
  auto current = read_proxy_state(path);
  if (!current || current->pid != pid || current->token != token) return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return fail(sys::file_error("remove", path, errno));
  }
  return true;
}

}  // namespace vorn::command
