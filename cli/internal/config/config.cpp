/*
 * Reads, validates and atomically rewrites the single configuration file. path picks the location
 * from the environment and cleans it lexically; load reads the file without a lock, decodes a JSON
 * object strictly, trims the strings and rejects a file holding both an API key and a session.
 * update resolves the path, takes a lock directory beside the file through with_lock, then
 * reloads, applies the caller's change and saves by writing a temporary file in the same directory
 * and renaming it over the target. The lock timings live in one global that each wait copies once
 * at its start.
 */
#include "internal/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/buildinfo/buildinfo.hpp"
#include "platform/io/io.hpp"
#include "platform/sys/files.hpp"
#include "platform/json/json.hpp"

namespace vorn::config {

namespace {

// Owner-only permissions: the directories (including the lock directory) get 0700 and the file,
// which stores credentials, gets 0600.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Read at the start of each lock wait; only set_lock_timings_for_testing changes it.
LockTimings g_timings;

bool blank(std::string_view s) { return trim_space(s).empty(); }

// Lexical clean-up of a path: repeated and trailing separators, "." and resolvable
// ".." elements go, so that the path reported and locked is the same whichever
// way the directory was spelled in the environment.
std::string clean_path(std::string_view p) {
  // Example: "/x//y/./z/../velkin/config.json" splits into x, y, z, then ".." pops z, then velkin
  // and config.json, giving "/x/y/velkin/config.json"; the empty piece and "." are dropped.
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    auto slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real element is popped; a ".." already kept at the front of a relative path stays,
      // so "../.." remains "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path that cancels out, such as "a/..", becomes "." rather than empty.
  if (out.empty()) out = ".";
  return out;
}

// Cleaning after joining means a trailing separator on dir, as in "/x/cfg/", does not leave a
// doubled slash.
std::string join(std::string_view dir, std::initializer_list<std::string_view> rest) {
  std::string p(dir);
  for (auto part : rest) {
    p += '/';
    p += part;
  }
  return clean_path(p);
}

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> read_file(const std::string& p) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec by child processes.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error: the empty optional tells load to fall back to defaults.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(sys::file_error("open", p, errno));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return fail(sys::file_error("read", p, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Error invalid_json() { return Error("config file contains invalid JSON"); }

// A string member; null leaves the field as it was, anything else is a type error.
bool decode_string(const json::Value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

// Unknown session members are skipped; a repeated known member ends with its last value.
bool decode_session(const json::Value& v, Session& s) {
  for (const auto& m : v.members()) {
    std::string* field = nullptr;
    if (m.key == "access_token") field = &s.access_token;
    else if (m.key == "refresh_token") field = &s.refresh_token;
    else if (m.key == "organization_id") field = &s.organization_id;
    else if (m.key == "session_id") field = &s.session_id;
    if (field != nullptr && !decode_string(m.value, *field)) return false;
  }
  return true;
}

// Members are applied in file order, so a repeated name ends with its last value.
Result<File> decode(const json::Value& v) {
  if (!v.is_object()) return fail("config file must contain a JSON object");
  File f;
  for (const auto& m : v.members()) {
    bool ok = true;
    if (m.key == "base_url") {
      ok = decode_string(m.value, f.base_url);
    } else if (m.key == "api_key") {
      ok = decode_string(m.value, f.api_key);
    } else if (m.key == "session") {
      // A null session clears any session set by an earlier member. An object merges into an
      // existing session, so two "session" members combine their fields, later values winning.
      if (m.value.is_null()) {
        f.session.reset();
      } else if (m.value.is_object()) {
        if (!f.session) f.session.emplace();
        ok = decode_session(m.value, *f.session);
      } else {
        ok = false;
      }
    }
    // Every type mismatch gives the same message as a parse failure.
    if (!ok) return fail(invalid_json());
  }
  return f;
}

std::string encode(const File& f) {
  auto root = json::Value::record();
  // Neither an empty base URL nor the built-in default is written, so a saved file never pins the
  // default; load puts it back when the member is absent.
  if (!f.base_url.empty() && f.base_url != buildinfo::default_api_endpoint()) root.set("base_url", f.base_url);
  if (!f.api_key.empty()) root.set("api_key", f.api_key);
  if (f.session) {
    auto s = json::Value::record();
    // All four session fields are always written once a session exists, even empty ones.
    s.set("access_token", f.session->access_token);
    s.set("refresh_token", f.session->refresh_token);
    s.set("organization_id", f.session->organization_id);
    s.set("session_id", f.session->session_id);
    root.set("session", std::move(s));
  }
  // Two-space indentation and a final newline, e.g. "{\n  \"api_key\": \"vk_1\"\n}\n"; an empty
  // File writes "{}\n".
  std::string out = json::write(root, {.escape_html = true, .indent = 2});
  out += '\n';
  return out;
}

Status make_config_dir(const std::string& config_path) {
  // Creates the file's parent directory and any missing ancestors with private permissions,
  // wrapping the failure with its cause.
  if (auto made = sys::make_private_dirs(sys::parent_dir(config_path)); !made) {
    return fail_wrap("failed to create config directory", made.error());
  }
  return ok();
}

// Removes the lock directory when the holder leaves, whichever way it leaves.
class HeldLock {
 public:
  explicit HeldLock(std::string dir) : dir_(std::move(dir)) {}
  // Not copyable, so the directory is removed by exactly one destructor.
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { ::rmdir(dir_.c_str()); }  // a failed removal is left for the stale rule

 private:
  std::string dir_;
};

// The lock directory's mtime is wall-clock time, so the age is measured on the system clock; a
// future mtime gives a negative age and never counts as stale.
bool older_than(const struct stat& st, std::chrono::milliseconds age) {
  using namespace std::chrono;
  auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  return system_clock::now() - mtime > age;
}

Status with_lock(const Context& ctx, const std::string& config_path, const std::function<Status()>& fn) {
  if (auto made = make_config_dir(config_path); !made) return made;
  // One copy for the whole wait, so a change to the global during a wait does not affect it.
  const LockTimings timings = g_timings;
  const std::string lock = config_path + ".lock";
  // The deadline uses the steady clock, so a wall-clock jump neither shortens nor lengthens the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timings.wait_limit;
  for (;;) {
    // mkdir either creates the directory or fails with EEXIST, atomically, so among any number of
    // contending runs only one wins.
    if (::mkdir(lock.c_str(), kDirMode) == 0) break;
    int err = errno;
    if (err != EEXIST) return fail_wrap("failed to lock config", sys::file_error("mkdir", lock, err));
    struct stat st{};
    // A vanished lock goes straight back to mkdir without polling. Other stat errors, or a rmdir
    // of a stale lock that fails, fall through to the deadline and the poll.
    if (::stat(lock.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // released between our two looks
    } else if (older_than(st, timings.stale_age)) {
      // Left by a run that died: take it over without waiting.
      if (::rmdir(lock.c_str()) == 0 || errno == ENOENT) continue;
    }
    // Checked after the stale test, so with a zero wait limit a stale lock is still taken over
    // while a live one fails on the first pass.
    if (std::chrono::steady_clock::now() > deadline) return fail("timed out waiting for the config lock");
    // Another run holds the lock: a Ctrl-C must end the wait, not the 30 seconds.
    if (ctx.wait_for(timings.poll)) return fail(ctx.err().value_or(canceled_error()));
  }
  // The guard is made only after mkdir succeeded, so the early returns above never remove another
  // run's lock. fn, including its save, runs before the destructor releases the lock.
  HeldLock held(lock);
  return fn();
}

Status save(const std::string& config_path, const File& f) {
  if (auto made = make_config_dir(config_path); !made) return made;
  const std::string content = encode(f);

  // The temporary file sits in the same directory as the target, so the rename replaces it in one
  // step and a reader sees the old or the new file, never a partial one.
  std::string tmpl = sys::parent_dir(config_path) + "/.config-XXXXXX";
  // mkostemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated buffer, which
  // afterwards holds the chosen name.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail_wrap("failed to create config", sys::file_error("open", tmpl, errno));
  const std::string tmp(name.data());

  // Hands over the descriptor, the content and mode 0600; its failure status is returned
  // unchanged.
  if (auto written = sys::finish_temporary_file(fd, tmp, content, kFileMode); !written) return written;

  // On a failed rename the temporary file is unlinked so no ".config-" file is left, and the error
  // is built first because unlink may change errno.
  if (::rename(tmp.c_str(), config_path.c_str()) != 0) {
    Error cause = sys::file_error("rename", tmp + " " + config_path, errno);
    ::unlink(tmp.c_str());
    return fail_wrap("failed to save config", cause);
  }
  return ok();
}

}  // namespace

bool Session::valid() const {
  // Each field counts only if it is non-empty after trimming whitespace.
  return !blank(access_token) && !blank(refresh_token) && !blank(organization_id) && !blank(session_id);
}

Result<std::string> path(const Env& env) {
  // Every variable is trimmed, so one holding only whitespace counts as unset and the search moves
  // on.
  auto trimmed = [&](std::string_view name) { return std::string(trim_space(env_get(env, name))); };
  if (auto xdg = trimmed("XDG_CONFIG_HOME"); !xdg.empty()) return join(xdg, {"velkin", "config.json"});
  if (auto appdata = trimmed("APPDATA"); !appdata.empty()) return join(appdata, {"Velkin", "config.json"});
  std::string home = trimmed("HOME");
  // An unset or blank HOME falls back to the account's home from sys::account_home; if that is
  // blank too, no path is returned.
  if (home.empty()) home = sys::account_home();
  if (blank(home)) return fail("could not resolve the config directory");
  return join(home, {".config", "velkin", "config.json"});
}

Result<File> load(const Env& env) {
  auto p = path(env);
  if (!p) return fail(p.error());
  auto data = read_file(*p);
  if (!data) return fail_wrap("failed to read config", data.error());
  // No file means no credential and the default endpoint; nothing is created on disk.
  if (!*data) return File{.base_url = std::string(buildinfo::default_api_endpoint())};

  auto doc = json::parse(**data);
  if (!doc) return fail(invalid_json());
  auto decoded = decode(*doc);
  if (!decoded) return decoded;
  File f = std::move(*decoded);

  // An empty key means no key, but one made only of whitespace is an error; "  vk_1 " becomes
  // "vk_1".
  if (!f.api_key.empty()) {
    f.api_key = std::string(trim_space(f.api_key));
    if (f.api_key.empty()) return fail("config file has an invalid API key");
  }
  if (f.session) {
    // Session fields are trimmed before valid() runs, so " at " is accepted as "at" and "  " is
    // rejected later as blank.
    for (std::string* field : {&f.session->access_token, &f.session->refresh_token, &f.session->organization_id,
                               &f.session->session_id}) {
      *field = std::string(trim_space(*field));
    }
  }
  // The same rule as the key: empty takes the default, whitespace only is an error.
  if (!f.base_url.empty()) {
    f.base_url = std::string(trim_space(f.base_url));
    if (f.base_url.empty()) return fail("config file has an invalid base URL");
  } else {
    f.base_url = std::string(buildinfo::default_api_endpoint());
  }
  // Checked before the session's validity, so {"api_key":"k","session":{}} reports both
  // credentials, not the empty session.
  if (!f.api_key.empty() && f.session) return fail("config cannot contain both a WorkOS session and an API key");
  if (f.session && !f.session->valid()) return fail("config file has an invalid session");
  return f;
}

Status update(const Env& env, const std::function<Result<File>(File)>& change) {
  // With the background context, the wait ends only at the deadline or when the lock is taken.
  return update(Context::background(), env, change);
}

Status update(const Context& ctx, const Env& env, const std::function<Result<File>(File)>& change) {
  auto p = path(env);
  if (!p) return fail(p.error());
  // The lambda runs synchronously inside with_lock and captures by reference. Loading again under
  // the lock lets change see the last saved state, not a state read before the wait.
  return with_lock(ctx, *p, [&]() -> Status {
    auto current = load(env);
    if (!current) return fail(current.error());
    auto next = change(std::move(*current));
    if (!next) return fail(next.error());
    return save(*p, *next);
  });
}

LockTimings lock_timings() { return g_timings; }

void set_lock_timings_for_testing(const LockTimings& timings) { g_timings = timings; }

}  // namespace vorn::config
