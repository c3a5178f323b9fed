// One mutex and one condition variable guard every session: the demo serves a
// person or a test, never a crowd, and one lock keeps the hand-offs between the
// pty readers, the HTTP handlers and the connection threads easy to follow.
#include "fake_service/demo_terminal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

extern char** environ;

namespace vorn::fake {

namespace {

using Clock = std::chrono::steady_clock;

// Type bytes of frames the client sends; connection() acts on input, resize and detach, and
// ignores keep-alives and unknown types.
constexpr std::uint8_t kInput = 1, kResize = 2, kKeepAlive = 4, kDetach = 5;
// Type bytes of frames the service sends; kOutput and kReplayGap payloads begin with an 8-byte
// big-endian output id.
constexpr std::uint8_t kAttached = 16, kOutput = 17, kExit = 18, kReplayGap = 19, kTakenOver = 20, kEnded = 22;
// Each successful pty read becomes one output frame, so no frame's data is longer than this.
constexpr std::size_t kReadSize = 32'768;
// Where frames evicted from the replay window are remembered, so a gap can say
// how many bytes it skipped.
constexpr std::size_t kEvictedIndex = 4'096;

// Appends the low `bytes` bytes of v, most significant first: v = 0x0102 with bytes 4 appends 00
// 00 01 02. Higher bytes are dropped without a check.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads `bytes` bytes big-endian starting at `at`; the caller must make sure they lie inside `in`.
std::uint64_t get_be(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// Layout shared by both directions: one type byte, a 4-byte big-endian payload length, then the
// payload. A keep-alive is 5 bytes long.
std::string frame(std::uint8_t type, std::string_view payload = {}) {
  std::string out(1, static_cast<char>(type));
  put_be(out, payload.size(), 4);
  out.append(payload);
  return out;
}

// UTC to whole seconds, e.g. 2000-01-02T03:04:05Z; the buffer fits the 20 characters plus the
// terminator.
std::string timestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Two hex digits per random byte, so 16 bytes make a 32-character ticket. The static device is
// shared by every thread that calls this, so the mutex serializes its use.
std::string random_hex(std::size_t bytes) {
  static std::mutex mu;
  static std::random_device device;
  std::lock_guard lock(mu);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned b = device() & 0xff;
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Error body {"detail": message}; the client shows this text, e.g. "terminal session has ended".
Reply detail(int status, std::string_view message) {
  return Reply::json(status, json::write(json::Value::record({{"detail", message}})));
}

// Kills every process of the terminal's session, background jobs in process
// groups of their own and whatever ignores a hang-up included. The caller keeps
// the leader unreaped, so its id cannot name anything else meanwhile.
void kill_terminal_session(pid_t leader) {
  ::kill(-leader, SIGKILL);
  // Killing -leader reaches only the leader's own process group; this /proc scan finds the
  // session's processes in other groups.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries that are not plain positive numbers, such as "self", are not processes.
    if (*end != '\0' || pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    char line[1024];
    bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // After the command name: state, parent, process group, session.
    const char* rest = read ? std::strrchr(line, ')') : nullptr;
    // The fields are read after the last ')' because the command name in parentheses may itself
    // hold spaces or ')'. forkpty starts the shell in a new session, so its pid is the session id
    // compared here.
    char state = 0;
    long parent = 0, group = 0, session = 0;
    if (rest && std::sscanf(rest + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) == 4 &&
        session == leader) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::closedir(proc);
}

// One pty read. Ids count up from 1 with no holes, so the ring always holds consecutive ids.
struct OutputFrame {
  std::uint64_t id = 0;
  std::uint64_t start = 0;  // bytes of output before this frame
  std::string data;
};

// The fields above `running` are set in spawn before the session is shared, and only read after
// that.
struct Session {
  std::string id;
  std::string command;
  std::string started_at;
  pid_t pid = -1;
  // pty master; -1 until spawn sets it, and closed when the last shared_ptr to the session goes.
  int master = -1;
  std::uint32_t cols = 80, rows = 24;

  // Guarded by State::mu from here on.
  bool running = true;
  bool ended_by_request = false;  // DELETE or the service stopping: no exit status to report
  // Set by end_session; once it has passed, the reader kills the whole terminal session on every
  // pass until the shell is gone.
  std::optional<Clock::time_point> kill_at;
  std::optional<int> exit_code;
  std::string signal;
  std::string ended_at;
  // Id the next frame gets, so next_id - 1 is the last id produced, or 0 before any output.
  std::uint64_t next_id = 1;
  std::uint64_t bytes_written = 0;
  // Total size of frames evicted from the ring, reported by info() as bytes_dropped.
  std::uint64_t bytes_dropped = 0;
  std::deque<OutputFrame> ring;
  std::size_t ring_bytes = 0;
  // At most kEvictedIndex entries, oldest first; pending() uses them to find how much output a
  // resuming client already had.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> evicted;  // id, bytes of output through it
  // Raised by every connection that attaches; a sender whose generation no longer matches has been
  // taken over.
  std::uint64_t attach_generation = 0;
  bool attached = false;

  // Started by create, joined by stop.
  std::thread reader;

  ~Session() {
    if (master >= 0) ::close(master);
  }
};

// after_id is the last output id the client holds; without it the connection replays from the
// start of the window.
struct Ticket {
  std::string session;
  std::optional<std::uint64_t> after_id;
  Clock::time_point expires;
};

// What a connection owes its client, taken under the lock and sent outside it.
struct Pending {
  // Frames ready to send; last is the id the connection's cursor moves to once they are sent.
  std::vector<std::string> frames;
  std::uint64_t last = 0;
};

}  // namespace

struct DemoTerminal::State {
  explicit State(DemoOptions o) : options(std::move(o)) {}

  DemoOptions options;
  // Fixed at construction, so every record reports the same creation time.
  std::string created_at = timestamp(std::chrono::system_clock::now());

  std::mutex mu;
  std::condition_variable cv;
  // Ended sessions stay in the map, so the list still shows their exit status and a resume can
  // refuse them by name.
  std::map<std::string, std::shared_ptr<Session>> sessions;
  // request_id values that were never given are never stored, so an empty one never dedupes.
  std::map<std::string, std::string> by_request;  // request_id -> session id
  std::map<std::string, Ticket> tickets;
  // Gives ids term-1, term-2, and so on; only changed under mu, inside spawn.
  int next_session = 1;
  bool stopping = false;

  std::string computer_path() const { return "/api/computers/" + options.slug; }

  json::Value record() const {
    return json::Value::record({{"id", "cmp_" + options.slug},
                                {"slug", options.slug},
                                {"status", "running"},
                                {"power_state", "running"},
                                {"created_at", created_at},
                                {"visibility", "private"},
                                {"network_policy", json::Value::record({{"mode", "open"},
                                                                        {"allowed_hosts", json::Value::array()}})}});
  }

  // Under mu.
  Reply ticket_reply(int status, const Session& s, std::optional<std::uint64_t> after_id) {
    // The ticket expires by the steady clock; expires_at is computed separately from the system
    // clock, so the two can differ by a little.
    std::string token = random_hex(16);
    tickets[token] = Ticket{s.id, after_id, Clock::now() + std::chrono::minutes(1)};
    auto expires = timestamp(std::chrono::system_clock::now() + std::chrono::minutes(1));
    return Reply::json(status, json::write(json::Value::record(
                                   {{"id", s.id},
                                    {"ticket", token},
                                    {"expires_at", expires},
                                    {"ws_url", computer_path() + "/terminals/" + s.id + "/ws?ticket=" + token}})));
  }

  // Under mu. Kept for the lister; the reader thread finishes the job.
  void end_session(Session& s) {
    // Returns at once on a second request, so repeated DELETEs do not push the kill deadline
    // further out.
    if (!s.running || s.kill_at) return;
    s.ended_by_request = true;
    ::kill(-s.pid, SIGHUP);
    ::kill(s.pid, SIGHUP);
    // The reader thread kills the whole session once this deadline passes, unless the shell has
    // exited before then.
    s.kill_at = Clock::now() + options.hangup_grace;
  }

  // Under mu.
  void append_output(Session& s, std::string data) {
    // The size is saved before data is moved into the ring. With replay_bytes 64 and frames of 40
    // bytes, the second push makes 80, so the first frame is evicted and 40 are left. At least one
    // frame always stays, even if it is larger than the window.
    std::size_t size = data.size();
    s.ring.push_back(OutputFrame{s.next_id++, s.bytes_written, std::move(data)});
    s.bytes_written += size;
    s.ring_bytes += size;
    while (s.ring_bytes > options.replay_bytes && s.ring.size() > 1) {
      auto& old = s.ring.front();
      // Saves the evicted frame's id with the total output through its end, so a gap can be
      // measured from it later.
      s.evicted.emplace_back(old.id, old.start + old.data.size());
      if (s.evicted.size() > kEvictedIndex) s.evicted.pop_front();
      s.bytes_dropped += old.data.size();
      s.ring_bytes -= old.data.size();
      s.ring.pop_front();
    }
  }

  // Under mu: the frames after `after`, with a replay gap first when the window
  // no longer holds the frame right after it.
  static Pending pending(const Session& s, std::uint64_t after) {
    Pending p{{}, after};
    // A gap is needed when the next frame the client wants has been evicted. For example, with
    // after 3 and the first ring id 7, the gap names id 6 as the last skipped and counts 6 - 3 = 3
    // frames.
    if (!s.ring.empty() && after + 1 < s.ring.front().id) {
      const auto& first = s.ring.front();
      std::uint64_t through = 0;  // output bytes the client already has
      // If the frame `after` is still indexed, its end offset is used. Otherwise the oldest
      // remembered end is used, and with after 0 the client had nothing, so through stays 0.
      if (after > 0 && !s.evicted.empty()) {
        through = s.evicted.front().second;
        for (const auto& [id, end] : s.evicted) {
          if (id == after) through = end;
        }
      }
      std::string gap;
      // Payload of 20 bytes: the last skipped id (8 bytes), the bytes skipped (8 bytes) and the
      // number of frames skipped (4 bytes).
      put_be(gap, first.id - 1, 8);
      put_be(gap, first.start > through ? first.start - through : 0, 8);
      put_be(gap, first.id - 1 - after, 4);
      p.frames.push_back(frame(kReplayGap, gap));
      p.last = first.id - 1;
    }
    // Each output payload is the 8-byte frame id followed by the raw pty bytes.
    for (const auto& f : s.ring) {
      if (f.id <= p.last) continue;
      std::string payload;
      put_be(payload, f.id, 8);
      payload += f.data;
      p.frames.push_back(frame(kOutput, payload));
      p.last = f.id;
    }
    return p;
  }

  // Called under mu. A death by signal is reported as 128 plus the signal number, so SIGKILL (9)
  // gives 137 and signal "SIGKILL". Tickets for the session are dropped, so nothing new can attach
  // to it.
  void finish(Session& s, int status) {
    s.running = false;
    if (WIFEXITED(status)) {
      s.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      s.exit_code = 128 + WTERMSIG(status);
      const char* name = sigabbrev_np(WTERMSIG(status));
      s.signal = name ? std::string("SIG") + name : std::to_string(WTERMSIG(status));
    }
    s.ended_at = timestamp(std::chrono::system_clock::now());
    for (auto it = tickets.begin(); it != tickets.end();) {
      it = it->second.session == s.id ? tickets.erase(it) : std::next(it);
    }
  }

  // The session's pty reader and the only one to reap its shell, so a pid is
  // never signalled after it could have been reused.
  void read_output(std::shared_ptr<Session> s) {
    // The 100 ms poll timeout makes the loop look at the shell's exit and the kill deadline even
    // when the shell prints nothing.
    std::vector<char> buf(kReadSize);
    bool slave_gone = false;
    for (;;) {
      if (!slave_gone) {
        pollfd p{s->master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          ssize_t n = ::read(s->master, buf.data(), buf.size());
          if (n > 0) {
            {
              std::lock_guard lock(mu);
              append_output(*s, std::string(buf.data(), static_cast<std::size_t>(n)));
            }
            cv.notify_all();
            // Output is drained before exit is checked, so a busy shell's bytes are read first.
            continue;
          }
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          // Sleeps instead of polling from here on, because poll on a hung-up master keeps
          // returning at once and would spin.
          slave_gone = true;  // EIO: nothing holds the terminal open any more
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::unique_lock lock(mu);
      // Looked at without reaping: while the shell stays a zombie its pid, and
      // so its process group's id, cannot be reused, and what it left behind on
      // its terminal can be killed safely.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == s->pid) {
        // What the shell wrote last is still in the pty.
        lock.unlock();
        // mu is released and taken again for each chunk, so senders can run meanwhile. All of the
        // last output reaches the ring before finish marks the session ended, so it is sent before
        // the exit frame.
        for (;;) {
          pollfd p{s->master, POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) break;
          ssize_t n = ::read(s->master, buf.data(), buf.size());
          if (n <= 0) break;
          std::lock_guard again(mu);
          append_output(*s, std::string(buf.data(), static_cast<std::size_t>(n)));
        }
        lock.lock();
        // Kills what is left while the leader is still a zombie, then reaps it; after that its pid
        // may be reused.
        kill_terminal_session(s->pid);
        int status = 0;
        ::waitpid(s->pid, &status, 0);
        finish(*s, status);
        lock.unlock();
        // Wakes senders so they report the exit or the end.
        cv.notify_all();
        return;
      }
      if (s->kill_at && Clock::now() >= *s->kill_at) kill_terminal_session(s->pid);
    }
  }

  Result<std::shared_ptr<Session>> spawn(std::uint32_t cols, std::uint32_t rows, const std::string& command) {
    std::string shell = options.shell;
    if (shell.empty()) {
      const char* env = std::getenv("SHELL");
      // SHELL is only used when it is an absolute path, because execve does not search PATH.
      shell = env && env[0] == '/' ? env : "/bin/sh";
    }
    // An interactive shell by default; a command runs under /bin/sh -c regardless of the shell
    // setting.
    std::vector<std::string> args = command.empty() ? std::vector<std::string>{shell, "-i"}
                                                    : std::vector<std::string>{"/bin/sh", "-c", command};
    std::vector<std::string> env;
    bool has_term = false;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("TERM=")) has_term = true;
      env.emplace_back(kv);
    }
    if (!has_term) env.emplace_back("TERM=xterm-256color");
    // Everything the child touches is ready before the fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<char*> argv, envp;
    // The pointers point into `args` and `env`, which stay alive past the fork; the child only
    // uses them in execve.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Sizes are cut to unsigned short; create already limits them to 1000.
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    int master = -1;
    // The child gets the pty slave as its controlling terminal in a new session, and the master fd
    // is returned in `master`.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return fail(std::string("forkpty: ") + std::strerror(errno));
    if (pid == 0) {
      // The service blocks its stop signals in every thread; the shell must not.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::close_range(3, ~0u, 0);
      ::execve(argv[0], argv.data(), envp.data());
      // If execve fails, the session ends with exit code 127.
      _exit(127);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    auto s = std::make_shared<Session>();
    s->id = "term-" + std::to_string(next_session++);
    s->command = command;
    s->started_at = timestamp(std::chrono::system_clock::now());
    s->pid = pid;
    s->master = master;
    s->cols = cols;
    s->rows = rows;
    return s;
  }

  json::Value info(const Session& s) const {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/cwd", static_cast<int>(s.pid));
    char cwd[4096];
    // The cwd is read only while the shell runs. readlink does not add a terminator, so its length
    // n is used instead.
    ssize_t n = s.running ? ::readlink(link, cwd, sizeof cwd) : -1;
    json::Value v = json::Value::record({{"id", s.id},
                                         {"pid", static_cast<std::int64_t>(s.pid)},
                                         {"started_at", s.started_at},
                                         {"cols", s.cols},
                                         {"rows", s.rows},
                                         {"command", s.command},
                                         {"cwd", n > 0 ? std::string(cwd, static_cast<std::size_t>(n)) : ""},
                                         {"running", s.running},
                                         {"attached", s.attached},
                                         {"expires_at", nullptr}});
    // exit_code only appears once it is known; signal and ended_at stay empty strings until then.
    if (s.exit_code) v.set("exit_code", *s.exit_code);
    v.set("signal", s.signal);
    v.set("ended_at", s.ended_at);
    v.set("bytes_written", s.bytes_written);
    v.set("bytes_dropped", s.bytes_dropped);
    v.set("next_id", s.next_id);
    return v;
  }

  void seen(const Request& r) {
    if (options.on_request) options.on_request(r);
  }

  bool authorized(const Request& r) const {
    // An empty key admits every request.
    if (options.api_key.empty()) return true;
    auto given = r.header("Authorization");
    const std::string expected = "Bearer " + options.api_key;
    // A different length is rejected straight away, so "vk_righ" and "vk_right2" fail before the
    // loop.
    if (!given || given->size() != expected.size()) return false;
    // Compared in constant time: the key is the only thing between a caller
    // and a shell.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      diff |= static_cast<unsigned char>((*given)[i] ^ expected[i]);
    }
    return diff == 0;
  }

  Reply create(const Request& r) {
    // An empty body counts as {}, so every field falls back to its default.
    auto body = json::parse(r.body.empty() ? "{}" : r.body);
    if (!body || !body->is_object()) return detail(400, "request body must be a JSON object");
    auto number = [&](std::string_view key, std::int64_t fallback) {
      const json::Value* v = body->find(key);
      auto n = v ? v->as_int64() : std::nullopt;
      // Values that are missing, not integers, or outside 1..1000 fall back: cols 0 gives 80, rows
      // 5000 gives 24.
      return static_cast<std::uint32_t>(n && *n >= 1 && *n <= 1000 ? *n : fallback);
    };
    std::uint32_t cols = number("cols", 80), rows = number("rows", 24);
    std::string request_id, command;
    if (const json::Value* v = body->find("request_id"); v && v->is_string()) request_id = v->as_string();
    if (const json::Value* v = body->find("command"); v && v->is_string()) command = v->as_string();

    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu);
      // After stop() no shell is started.
      if (stopping) return detail(503, "the demo is stopping");
      // Repeating a request_id gives a fresh ticket to the same session, or 409 once that session
      // has ended.
      if (auto it = by_request.find(request_id); !request_id.empty() && it != by_request.end()) {
        auto& known = *sessions.at(it->second);
        if (!known.running) return detail(409, "terminal session has ended");
        return ticket_reply(201, known, std::nullopt);
      }
      // Runs under mu, so next_session and the sessions map change together.
      auto spawned = spawn(cols, rows, command);
      if (!spawned) return detail(500, spawned.error().text());
      s = std::move(*spawned);
      sessions[s->id] = s;
      if (!request_id.empty()) by_request[request_id] = s->id;
      // The thread holds its own shared_ptr to the session; `this` stays valid because stop()
      // joins it.
      s->reader = std::thread([this, s] { read_output(s); });
      return ticket_reply(201, *s, std::nullopt);
    }
  }

  // "<id>" and what follows it under the terminals path.
  std::pair<std::string, std::string> split_session_path(const Request& r) const {
    // ".../terminals/term-3/ticket" gives {"term-3", "ticket"}, and ".../terminals/term-3" gives
    // {"term-3", ""}.
    std::string rest = r.path.substr(computer_path().size() + std::string_view("/terminals/").size());
    auto slash = rest.find('/');
    if (slash == std::string::npos) return {rest, ""};
    return {rest.substr(0, slash), rest.substr(slash + 1)};
  }

  Reply ticket(const Request& r) {
    auto [id, action] = split_session_path(r);
    if (action != "ticket") return detail(404, "not found");
    std::optional<std::uint64_t> after_id;
    auto body = json::parse(r.body.empty() ? "{}" : r.body);
    if (!body || !body->is_object()) return detail(400, "request body must be a JSON object");
    // after_id is parsed from the raw number text so all 64 bits survive. "1.5", "1e3" and "-1"
    // are all rejected; a leading '-' is checked by hand because strtoull would wrap it around.
    if (const json::Value* v = body->find("after_id"); v && !v->is_null()) {
      std::string text = v->is_number() ? v->number_text() : "";
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
        return detail(400, "after_id must be a whole number");
      }
      after_id = n;
    }
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return detail(404, "terminal session not found");
    // finish() has also removed this session's tickets, so an ended session can be neither resumed
    // nor attached.
    if (!it->second->running) return detail(404, "terminal session has ended");
    return ticket_reply(200, *it->second, after_id);
  }

  Reply list() {
    std::lock_guard lock(mu);
    auto items = json::Value::array();
    // Ended sessions are listed too, with their exit status.
    for (const auto& [id, s] : sessions) items.push(info(*s));
    return Reply::json(200, json::write(json::Value::record({{"sessions", std::move(items)}})));
  }

  Reply remove(const Request& r) {
    auto [id, action] = split_session_path(r);
    if (!action.empty()) return detail(404, "not found");
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return detail(404, "terminal session not found");
    // The answer is 200 even when the session has already ended; the reader thread finishes the
    // end later, and attached clients then get kEnded.
    end_session(*it->second);
    return Reply::json(200, json::write(json::Value::record({{"id", id}, {"ended", true}})));
  }

  // Writes everything the client is owed until the connection is done: output,
  // then the session's end, or the news that another client took over.
  void send_loop(WebSocketPeer& peer, Session& s, std::uint64_t generation, std::uint64_t cursor, bool& done) {
    // Runs on its own thread per connection and holds mu except while sending.
    std::unique_lock lock(mu);
    auto next_keep_alive = Clock::now() + options.keep_alive;
    // Sending without mu keeps a slow client from holding up pty readers and handlers. Anything
    // may have changed by the time mu is back, so each pass checks again from the top.
    auto send = [&](const std::string& data) {
      lock.unlock();
      peer.send_binary(data);
      lock.lock();
    };
    for (;;) {
      if (done) return;
      // Checked first, so a connection that was taken over sends nothing more after kTakenOver.
      if (s.attach_generation != generation) {
        send(frame(kTakenOver));
        break;
      }
      Pending p = pending(s, cursor);
      if (!p.frames.empty()) {
        // The cursor only moves forward, to the last id sent or skipped.
        cursor = p.last;
        for (const auto& f : p.frames) send(f);
        continue;
      }
      // The end is sent only after all pending output, so a client gets the shell's last bytes
      // before it.
      if (!s.running) {
        if (s.ended_by_request) {
          send(frame(kEnded));
        } else {
          std::string payload;
          // Payload: the last output id (8 bytes) then the exit code (4 bytes); exit 3 ends in 00
          // 00 00 03.
          put_be(payload, s.next_id - 1, 8);
          put_be(payload, static_cast<std::uint32_t>(s.exit_code.value_or(0)), 4);
          send(frame(kExit, payload));
        }
        break;
      }
      if (Clock::now() >= next_keep_alive) {
        send(frame(kKeepAlive));
        next_keep_alive = Clock::now() + options.keep_alive;
        continue;
      }
      // Woken by new output, an exit, a takeover or a detach, or else at keep-alive time.
      cv.wait_until(lock, next_keep_alive);
    }
    // mu is held here, so the receiving loop sees this under the lock.
    done = true;
  }

  static std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      // Keys must match exactly: in "tickets=a&ticket=b" only the second pair counts. Values are
      // returned without percent-decoding.
      if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
        return std::string(pair.substr(key.size() + 1));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    return std::nullopt;
  }

  void connection(WebSocketPeer& peer) {
    const Request& r = peer.request();
    seen(r);
    auto [id, action] = split_session_path(r);
    auto token = query_value(r.query, "ticket");
    std::shared_ptr<Session> s;
    std::uint64_t generation = 0, cursor = 0;
    {
      std::lock_guard lock(mu);
      auto t = token ? tickets.find(*token) : tickets.end();
      // The ticket must exist, be for the session in the path, and be used on the ws action before
      // it expires.
      bool valid = action == "ws" && t != tickets.end() && t->second.session == id && Clock::now() < t->second.expires;
      if (valid) {
        std::optional<std::uint64_t> after_id = t->second.after_id;
        tickets.erase(t);  // good for one connection
        s = sessions.at(id);
        // Without a last output id the client gets what the window still holds.
        cursor = after_id ? *after_id : s->ring.empty() ? s->next_id - 1 : s->ring.front().id - 1;
        generation = ++s->attach_generation;
        s->attached = true;
      }
    }
    if (!s) {
      // The same close code whether the ticket is unknown, already used, expired or for another
      // session.
      peer.close(1008, "invalid or expired terminal ticket");
      return;
    }
    cv.notify_all();  // a connection attached before is taken over
    // Sent before the sender thread starts, so kAttached is always the first frame.
    peer.send_binary(frame(kAttached));

    bool done = false;  // guarded by mu
    // The thread captures locals by reference; join at the end keeps them alive for as long as it
    // runs.
    std::thread sender([&] { send_loop(peer, *s, generation, cursor, done); });
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (done) break;
      }
      // A short timeout, so the loop notices `done` set by the sender within 100 ms.
      auto m = peer.receive(std::chrono::milliseconds(100));
      if (!m) {
        if (peer.ended()) break;
        continue;
      }
      std::string_view data = m->data;
      // A frame that is not binary or whose length field does not match ends the connection: for
      // example, a 7-byte message claiming a 3-byte payload.
      if (!m->binary || data.size() < 5 || get_be(data, 1, 4) != data.size() - 5) break;
      auto type = static_cast<std::uint8_t>(data[0]);
      std::string_view payload = data.substr(5);
      if (type == kInput) {
        while (!payload.empty()) {
          // Loops over partial writes so all of the input reaches the shell in order.
          ssize_t n = ::write(s->master, payload.data(), payload.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;  // the shell is gone; its end is on its way
          payload.remove_prefix(static_cast<std::size_t>(n));
        }
      } else if (type == kResize && payload.size() >= 8) {
        winsize ws{};
        // Payload: cols then rows, each 4 bytes big-endian. A zero for either one ignores the
        // resize; otherwise the new size is recorded even after the shell has ended.
        ws.ws_col = static_cast<unsigned short>(get_be(payload, 0, 4));
        ws.ws_row = static_cast<unsigned short>(get_be(payload, 4, 4));
        if (ws.ws_col > 0 && ws.ws_row > 0) {
          std::lock_guard lock(mu);
          if (s->running) ::ioctl(s->master, TIOCSWINSZ, &ws);
          s->cols = ws.ws_col;
          s->rows = ws.ws_row;
        }
      } else if (type == kDetach) {
        // Only this connection ends; the shell keeps running and can be resumed with a new ticket.
        break;
      }
      // Keep-alives only show the client is there.
    }
    {
      std::lock_guard lock(mu);
      done = true;
      // A newer connection's attached flag is left alone.
      if (s->attach_generation == generation) s->attached = false;
    }
    cv.notify_all();
    sender.join();
  }

  // Sessions are ended under mu, but readers are joined outside it, because each reader takes mu
  // to finish.
  void stop() {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Unused tickets die here, so no connection can attach while shells are going down.
      tickets.clear();
      for (auto& [id, s] : sessions) {
        end_session(*s);
        all.push_back(s);
      }
    }
    for (auto& s : all) {
      if (s->reader.joinable()) s->reader.join();
    }
  }
};

DemoTerminal::DemoTerminal(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The routes still hold the State, so it outlives this object; only the sessions end here.
DemoTerminal::~DemoTerminal() { state_->stop(); }

std::unique_ptr<DemoTerminal> serve_demo_terminal(FakeService& service, DemoOptions options) {
  auto st = std::make_shared<DemoTerminal::State>(std::move(options));
  const std::string base = st->computer_path();
  const std::string terminals = base + "/terminals";
  // Wraps each HTTP handler so it reports the request first, then answers 401 to a wrong or
  // missing key.
  auto handle = [st](Reply (*answer)(DemoTerminal::State&, const Request&)) {
    return [st, answer](const Request& r) {
      st->seen(r);
      if (!st->authorized(r)) return detail(401, "invalid credentials");
      return answer(*st, r);
    };
  };
  service.route("GET", "/api/computers", handle([](DemoTerminal::State& s, const Request&) {
                  auto list = json::Value::array();
                  list.push(s.record());
                  return Reply::json(200, json::write(json::Value::record({{"computers", std::move(list)}})));
                }));
  service.route("GET", base, handle([](DemoTerminal::State& s, const Request&) {
                  return Reply::json(200, json::write(s.record()));
                }));
  service.route("POST", terminals,
                handle([](DemoTerminal::State& s, const Request& r) { return s.create(r); }));
  service.route("GET", terminals, handle([](DemoTerminal::State& s, const Request&) { return s.list(); }));
  // Tickets and deletes share one pattern; each handler answers 404 when the part after the id is
  // not its own.
  service.route("POST", terminals + "/*",
                handle([](DemoTerminal::State& s, const Request& r) { return s.ticket(r); }));
  service.route("DELETE", terminals + "/*",
                handle([](DemoTerminal::State& s, const Request& r) { return s.remove(r); }));
  // WebSocket connections are not checked against the key: the ticket is what admits them.
  service.route_websocket(terminals + "/*", [st](WebSocketPeer& peer) { st->connection(peer); });
  return std::make_unique<DemoTerminal>(st);
}

}  // namespace vorn::fake
