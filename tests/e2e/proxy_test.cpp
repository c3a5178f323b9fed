// The port proxy with the real binary: detached agents started by `proxy start`
// against the fake's proxy tickets, whose WebSockets end at an echo server here.
// What only real processes show is looked at from outside: /proc (command line,
// environment, session, descriptors), the state files, the exit statuses (this
// process is the agents' subreaper, so an agent whose starter has gone is our
// child and its status can be read), other users on the control port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/demo_proxy.hpp"
#include "fake_service/fake_service.hpp"
#include "internal/config/config.hpp"
#include "platform/json/json.hpp"
#include "platform/net/tcp.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"
#include "support/stranger.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using EnvMap = std::map<std::string, std::string>;

// What the starter passes on to an agent, and nothing else.
const std::set<std::string> kAllowedEnvironment = {
    "ALL_PROXY",  "APPDATA", "HOME",   "HTTP_PROXY",      "HTTPS_PROXY", "NO_PROXY",   "SSL_CERT_DIR", "SSL_CERT_FILE",
    "SYSTEMROOT", "SystemRoot", "WINDIR", "XDG_CONFIG_HOME", "all_proxy", "http_proxy", "https_proxy", "no_proxy"};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// /proc/<pid>/cmdline or environ: NUL-separated words.
Words nul_words(const fs::path& p) {
  Words out;
  std::string text = slurp(p), word;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

struct ProcStat {
  char state = '?';
  long ppid = 0, pgrp = 0, session = 0, tty_nr = 0;
};

// The fields of /proc/<pid>/stat after the command name, which may hold blanks.
std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 1));
  ProcStat s;
  if (!(in >> s.state >> s.ppid >> s.pgrp >> s.session >> s.tty_nr)) return std::nullopt;
  return s;
}

// Running: present and not a zombie waiting for its parent.
bool running(pid_t pid) {
  auto s = proc_stat(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

// Waits until `done` holds or `limit` passes; the limit is an upper bound only.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The end of a process that is our child (directly, or as its subreaper): its
// exit status, 128 + the signal that killed it, or none when it is not ours or
// outlived the limit.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit = 20s) {
  std::optional<int> result;
  eventually(
      [&] {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == 0) return false;
        if (r == pid) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return result;
}

int free_port() { return testing::unused_port(); }

bool port_free(int port) { return net::TcpListener::listen_loopback(port).has_value(); }

// The computer's port: every connection gets back what it sends, and is closed
// once its client ends its side.
class EchoServer {
 public:
  EchoServer() : listener_(net::TcpListener::listen_loopback(0).value()) {
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept(Context::background());
        if (!c) return;
        std::shared_ptr<net::TcpConnection> conn = std::move(*c);
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        workers_.emplace_back([conn] {
          std::vector<char> buf(64 * 1024);
          for (;;) {
            auto n = conn->read(Context::background(), buf);
            if (!n || *n == 0) break;
            if (!conn->write(Context::background(), std::string_view(buf.data(), *n))) break;
          }
          conn->shutdown();
        });
      }
    });
  }
  ~EchoServer() {
    listener_->shutdown();
    accept_.join();
    for (auto& c : conns_) c->shutdown();
    for (auto& t : workers_) t.join();
  }
  int port() const { return listener_->port(); }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::TcpConnection>> conns_;
  std::vector<std::thread> workers_;
};

// Sends the payload to localhost:port (from a thread of its own, so neither
// direction waits for the other) and returns what came back, up to as many
// bytes, the end of the stream or the limit.
std::string exchange(int port, const std::string& payload, std::chrono::milliseconds limit = 20s) {
  const Context ctx = Context::background().with_timeout(limit);
  auto dialed = net::dial_loopback(ctx, port);
  if (!dialed) return "dial failed: " + dialed.error().text();
  std::shared_ptr<net::TcpConnection> conn = std::move(*dialed);
  std::thread writer([&] { (void)conn->write(ctx, payload); });
  std::string got;
  std::vector<char> buf(64 * 1024);
  while (got.size() < payload.size()) {
    auto n = conn->read(ctx, buf);
    if (!n || *n == 0) break;
    got.append(buf.data(), *n);
  }
  conn->shutdown();
  writer.join();
  return got;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

std::int64_t int_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr ? m->as_int64().value_or(-1) : -1;
}

std::string string_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

// One request on a fresh connection to 127.0.0.1:port, read to its end.
std::string raw_request(int port, const std::string& request) {
  const Context ctx = Context::background().with_timeout(10s);
  auto conn = net::dial_loopback(ctx, port);
  if (!conn) return "";
  if (!(*conn)->write(ctx, request)) return "";
  std::string got;
  std::vector<char> buf(4096);
  for (;;) {
    auto n = (*conn)->read(ctx, buf);
    if (!n || *n == 0) break;
    got.append(buf.data(), *n);
  }
  return got;
}

std::string status_request(const std::string& token) {
  return "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
}

class ProxyBinary : public ::testing::Test {
 protected:
  ProxyBinary() {
    // Agents outlive the `vorn` that started them; reparented here, they stay
    // our children, so their statuses can be read and nothing is left a zombie.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fake::serve_demo_proxy(fake, {.slug = "box", .api_key = "vk_test"});
  }

  ~ProxyBinary() override {
    remember_agents();
    for (pid_t pid : agents_running()) seen_.insert(pid);
    for (pid_t pid : seen_) {
      if (is_our_agent(pid)) ::kill(pid, SIGKILL);
      reap(pid, 5s);
    }
  }

  EnvMap env() const {
    return {{"HOME", dir.path()},
            {"XDG_STATE_HOME", dir.path() + "/state"},
            {"XDG_CONFIG_HOME", dir.path() + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_test"},
            {"NO_COLOR", "1"},
            {"PATH", "/usr/bin:/bin"}};
  }

  fs::path state_dir() const { return fs::path(dir.path()) / "state" / "velkin" / "proxies"; }
  fs::path state_file(int port) const { return state_dir() / ("proxy-" + std::to_string(port) + ".json"); }

  json::Value state(int port) const { return parse(slurp(state_file(port))); }
  pid_t agent_pid(int port) const { return static_cast<pid_t>(int_of(state(port), "pid")); }

  // Runs vorn to its end (an upper bound of 60 s: a run that outlives it is a
  // fault, and is killed), then notes the agents its state files name.
  testing::ProcessResult vorn(const Words& args, std::optional<EnvMap> environment = std::nullopt) {
    Words argv = {testing::vorn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, environment.value_or(env()));
    EXPECT_FALSE(r.hung) << ::testing::PrintToString(args) << r.err;
    return r;
  }

  testing::ProcessResult run(const Words& argv, const EnvMap& environment) {
    const fs::path where = fs::path(dir.path()) / "runs" / std::to_string(runs_++);
    fs::create_directories(where);
    testing::BackgroundProcess proc(argv, environment, where.string());
    auto r = proc.finish(60s);
    remember_agents();
    return r;
  }

  void remember_agents() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state_dir(), ec)) {
      auto v = json::parse(slurp(e.path()));
      if (v && v->is_object()) seen_.insert(static_cast<pid_t>(int_of(*v, "pid")));
    }
  }

  // An agent whose command line names this test's state directory (a recycled
  // pid does not).
  bool is_our_agent(pid_t pid) const {
    if (pid <= 0) return false;
    Words words = nul_words("/proc/" + std::to_string(pid) + "/cmdline");
    return std::find(words.begin(), words.end(), "_proxy_agent") != words.end() &&
           std::find(words.begin(), words.end(), state_dir().string()) != words.end();
  }

  // The running agents of this test, optionally only those for a local port.
  std::vector<pid_t> agents_running(std::optional<int> local = std::nullopt) const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const pid_t pid = std::stoi(name);
      if (!is_our_agent(pid) || !running(pid)) continue;
      Words words = nul_words(e.path() / "cmdline");
      if (local && (words.size() < 2 || words[words.size() - 2] != std::to_string(*local))) continue;
      out.push_back(pid);
    }
    return out;
  }

  void expect_gone(int port) {
    EXPECT_FALSE(fs::exists(state_file(port))) << port;
    EXPECT_TRUE(eventually([&] { return agents_running(port).empty(); })) << port;
    EXPECT_TRUE(eventually([&] { return port_free(port); })) << port;
  }

  std::string mapping(int local) const { return std::to_string(local) + ":" + std::to_string(echo.port()); }

  fake::FakeService fake;
  testing::TempDir dir;
  EchoServer echo;
  std::set<pid_t> seen_;
  int runs_ = 0;
};

// ---- The agent as a process ----

TEST_F(ProxyBinary, TheAgentIsDetachedFromItsCallerAndHoldsNothingOfIt) {
  const int local = free_port();
  // A descriptor the caller leaves open for its children: vorn gets it, the
  // agent must not.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  struct stat leaked_stat {};
  ASSERT_EQ(::fstat(leaked[1], &leaked_stat), 0);
  const std::string leaked_link = "pipe:[" + std::to_string(leaked_stat.st_ino) + "]";

  // Inside $(...): the shell reads the command's output to its end, which
  // never comes while the agent holds the write end.
  EnvMap environment = env();
  environment["VORN"] = testing::vorn_binary();
  auto r = run({"/bin/sh", "-c", "x=$(\"$VORN\" proxy start box " + mapping(local) + "); echo \"done:$x\""},
               environment);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_FALSE(r.hung) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("done:localhost:" + std::to_string(local) + " \u2192 box:")) << r.out;

  const json::Value st = state(local);
  const pid_t pid = static_cast<pid_t>(int_of(st, "pid"));
  const std::string token = string_of(st, "token");
  ASSERT_TRUE(running(pid));
  ASSERT_GE(token.size(), 24u);

  // The secrets travel on standard input only.
  const fs::path proc = "/proc/" + std::to_string(pid);
  const std::string cmdline = slurp(proc / "cmdline");
  const std::string environ = slurp(proc / "environ");
  for (const std::string& secret : {token, std::string("vk_test")}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
    EXPECT_EQ(environ.find(secret), std::string::npos) << secret;
  }
  Words args = nul_words(proc / "cmdline");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(Words(args.begin() + 1, args.end()),
            (Words{"_proxy_agent", "--", state_dir().string(), fake.base_url(), "box", std::to_string(local),
                   std::to_string(echo.port())}));
  bool saw_home = false;
  for (const auto& entry : nul_words(proc / "environ")) {
    const std::string name = entry.substr(0, entry.find('='));
    EXPECT_TRUE(kAllowedEnvironment.contains(name)) << entry;
    saw_home = saw_home || entry == "HOME=" + dir.path();
  }
  EXPECT_TRUE(saw_home);

  // Its own session and process group, without a controlling terminal.
  auto stat = proc_stat(pid);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->session, pid);
  EXPECT_EQ(stat->pgrp, pid);
  EXPECT_EQ(stat->tty_nr, 0);

  // Standard output and error on /dev/null, standard input its startup pipe;
  // above 2 only what the agent opened itself: sockets, event descriptors and
  // its signal pipe (both of whose ends it holds, and the copy of the read end
  // that its I/O thread watches), none of them anything this
  // process has, nor the pipe it left open for its children.
  std::set<std::string> ours;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) ours.insert(fs::read_symlink(e.path(), ec).string());
  std::map<int, std::string> fds;
  for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
    fds[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
  }
  EXPECT_EQ(fds[1], "/dev/null");
  EXPECT_EQ(fds[2], "/dev/null");
  EXPECT_TRUE(fds[0].starts_with("pipe:[")) << fds[0];
  std::map<std::string, int> pipe_ends;
  for (const auto& [fd, link] : fds) {
    EXPECT_NE(link, leaked_link) << fd;
    if (fd <= 2) continue;
    // Only pipes and sockets name their inode; every event descriptor reads alike.
    if (!link.starts_with("anon_inode:")) {
      EXPECT_FALSE(ours.contains(link)) << fd << " " << link;
    }
    if (link.starts_with("pipe:[")) {
      ++pipe_ends[link];
    } else {
      EXPECT_TRUE(link.starts_with("socket:[") || link.starts_with("anon_inode:")) << fd << " " << link;
    }
  }
  for (const auto& [link, ends] : pipe_ends) {
    EXPECT_EQ(ends, 3) << link;
    EXPECT_NE(link, fds[0]);
  }
}

TEST_F(ProxyBinary, TheAgentOutlivesTheTerminalItWasStartedFrom) {
  const int local = free_port();
  {
    testing::PtyOptions options;
    options.env = env();
    options.env["TERM"] = "xterm";
    // The terminal's session ends with vorn, its session leader; the master
    // is closed when the harness goes, as when a window is closed.
    testing::PtyProcess terminal({testing::vorn_binary(), "proxy", "start", "box", mapping(local)}, options);
    auto r = terminal.wait(60s);
    EXPECT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("localhost:" + std::to_string(local)), std::string::npos) << r.output;
  }
  remember_agents();
  const pid_t pid = agent_pid(local);
  auto ls = vorn({"proxy", "ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(ls.out.starts_with("localhost:" + std::to_string(local) + " \u2192 box:")) << ls.out;
  EXPECT_TRUE(running(pid));
  auto stat = proc_stat(pid);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->tty_nr, 0);
  EXPECT_EQ(exchange(local, "still here"), "still here");
}

// ---- Forwarding and the lifecycle ----

TEST_F(ProxyBinary, ForwardsReportsAndStops) {
  const int first = free_port();
  const int second = free_port();
  auto started = vorn({"proxy", "start", "box", mapping(first), std::to_string(second) + ":" + std::to_string(echo.port()),
                       "--json"});
  ASSERT_EQ(started.status, 0) << started.err;
  const json::Value start_reply = parse(started.out);
  ASSERT_TRUE(start_reply.find("proxies") != nullptr);
  ASSERT_EQ(start_reply.find("proxies")->size(), 2u) << started.out;
  EXPECT_EQ(int_of(start_reply.find("proxies")->items()[0], "local_port"), first);
  EXPECT_EQ(started.out.find("token"), std::string::npos) << started.out;

  // Owner-only, the directory as well as the files.
  for (int port : {first, second}) {
    struct stat st {};
    ASSERT_EQ(::stat(state_file(port).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << port;
  }
  struct stat dir_stat {};
  ASSERT_EQ(::stat(state_dir().c_str(), &dir_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 077, 0u);

  // Bytes both ways, byte for byte; a large payload crosses many messages.
  const std::string big = pattern(3 << 20);
  EXPECT_TRUE(exchange(first, big) == big);
  EXPECT_EQ(exchange(first, "x"), "x");
  EXPECT_EQ(exchange(first, "ping"), "ping");
  const std::int64_t sent = static_cast<std::int64_t>(big.size() + 5);

  // The counters follow the bytes; their last piece may be counted just after
  // the client has it.
  json::Value entry, other;
  ASSERT_TRUE(eventually([&] {
    auto ls = vorn({"proxy", "ls", "--json"});
    if (ls.status != 0) return false;
    const json::Value reply = parse(ls.out);
    if (!reply.find("proxies") || reply.find("proxies")->size() != 2) return false;
    // Listed by local port.
    entry = reply.find("proxies")->items()[first < second ? 0 : 1];
    other = reply.find("proxies")->items()[first < second ? 1 : 0];
    return int_of(entry, "bytes_from_vm") >= sent && int_of(entry, "active_connections") == 0;
  })) << json::write(entry);
  EXPECT_EQ(string_of(entry, "computer"), "box");
  EXPECT_EQ(string_of(entry, "computer_id"), "box");
  EXPECT_EQ(int_of(entry, "local_port"), first);
  EXPECT_EQ(int_of(entry, "remote_port"), echo.port());
  EXPECT_EQ(int_of(entry, "pid"), agent_pid(first));
  EXPECT_EQ(string_of(entry, "listener_status"), "ready");
  EXPECT_EQ(string_of(entry, "target_status"), "passed");
  EXPECT_EQ(int_of(entry, "total_connections"), 3);
  EXPECT_EQ(int_of(entry, "bytes_to_vm"), sent);
  EXPECT_EQ(int_of(entry, "bytes_from_vm"), sent);
  EXPECT_EQ(entry.find("token"), nullptr);
  EXPECT_EQ(int_of(other, "local_port"), second);
  EXPECT_EQ(string_of(other, "target_status"), "untested");
  EXPECT_EQ(int_of(other, "total_connections"), 0);

  auto ls = vorn({"proxy", "ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  const std::string remote = std::to_string(echo.port());
  const std::string used = "localhost:" + std::to_string(first) + " \u2192 box:" + remote +
                           " \u2014 target passed; connections 0 active/3 total; bytes " + std::to_string(sent) +
                           " to VM/" + std::to_string(sent) + " from VM\n";
  const std::string unused = "localhost:" + std::to_string(second) + " \u2192 box:" + remote +
                             " \u2014 target untested; connections 0 active/0 total; bytes 0 to VM/0 from VM\n";
  EXPECT_EQ(ls.out, first < second ? used + unused : unused + used);

  // Both ways of ending come while a client holds a connection open through
  // the agent: it is counted as active, and is closed rather than waited for.
  auto held_open = [](int port) {
    auto conn = net::dial_loopback(Context::background().with_timeout(20s), port).value();
    std::vector<char> buf(16);
    EXPECT_TRUE(conn->write(Context::background(), "h"));
    auto n = conn->read(Context::background().with_timeout(20s), buf);
    EXPECT_TRUE(n && *n == 1);
    return conn;
  };
  auto ended = [](net::TcpConnection& conn) {
    std::vector<char> buf(16);
    auto n = conn.read(Context::background().with_timeout(20s), buf);
    return n && *n == 0;
  };
  auto open_first = held_open(first);
  auto open_second = held_open(second);
  ASSERT_TRUE(eventually([&] {
    ls = vorn({"proxy", "ls"});
    return ls.out.find("connections 1 active/4 total") != std::string::npos &&
           ls.out.find("connections 1 active/1 total") != std::string::npos;
  })) << ls.out;

  // SIGTERM: the agent clears its file and ends with 128 + 15.
  const pid_t second_pid = agent_pid(second);
  ASSERT_EQ(::kill(second_pid, SIGTERM), 0);
  EXPECT_EQ(reap(second_pid), 143);
  expect_gone(second);
  EXPECT_TRUE(ended(*open_second));

  // A stop request: the agent ends cleanly and leaves nothing.
  const pid_t first_pid = agent_pid(first);
  auto stop = vorn({"proxy", "stop", std::to_string(first)});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Stopped localhost:" + std::to_string(first) + "\n");
  EXPECT_EQ(reap(first_pid), 0);
  expect_gone(first);
  EXPECT_TRUE(ended(*open_first));

  auto none = vorn({"proxy", "ls"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No running proxies.\n");
  none = vorn({"proxy", "ls", "--json"});
  EXPECT_EQ(none.out, "{\"proxies\":[],\"success\":true}\n");
  none = vorn({"proxy", "stop", std::to_string(first)});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No matching proxies.\n");
  none = vorn({"proxy", "stop", std::to_string(first), "--json"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "{\"stopped\":[],\"success\":true}\n");
  none = vorn({"proxy", "stop", "--all"});
  EXPECT_EQ(none.out, "No matching proxies.\n");
}

TEST_F(ProxyBinary, StopAllInJSONStopsEveryAgentAndNamesEach) {
  const int a = free_port();
  const int b = free_port();
  ASSERT_EQ(vorn({"proxy", "start", "box", mapping(a), mapping(b)}).status, 0);
  const pid_t pa = agent_pid(a), pb = agent_pid(b);
  auto stop = vorn({"proxy", "stop", "--all", "--json"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  const json::Value reply = parse(stop.out);
  ASSERT_NE(reply.find("stopped"), nullptr) << stop.out;
  std::set<std::int64_t> ports;
  for (const auto& s : reply.find("stopped")->items()) {
    ports.insert(int_of(s, "local_port"));
    EXPECT_EQ(string_of(s, "computer"), "box");
    EXPECT_EQ(s.find("token"), nullptr);
  }
  EXPECT_EQ(ports, (std::set<std::int64_t>{a, b}));
  EXPECT_TRUE(reply.find("success") && reply.find("success")->as_bool());
  EXPECT_EQ(reap(pa), 0);
  EXPECT_EQ(reap(pb), 0);
  expect_gone(a);
  expect_gone(b);
}

// ---- Dead agents and ports held by others ----

TEST_F(ProxyBinary, ADeadAgentsFileIsClearedOnlyOnceItsPortIsFree) {
  const int freed = free_port();
  const int held = free_port();
  ASSERT_EQ(vorn({"proxy", "start", "box", mapping(freed), mapping(held)}).status, 0);

  // Killed outright, it leaves its file; its port is free again, though a
  // client still holds a connection that it had accepted there.
  auto client = net::dial_loopback(Context::background().with_timeout(20s), freed);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->write(Context::background(), "x"));
  std::vector<char> buf(16);
  auto echoed = (*client)->read(Context::background().with_timeout(20s), buf);
  ASSERT_TRUE(echoed && *echoed == 1);
  const pid_t freed_pid = agent_pid(freed);
  ::kill(freed_pid, SIGKILL);
  EXPECT_EQ(reap(freed_pid), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(state_file(freed)));
  auto ls = vorn({"proxy", "ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(ls.out.starts_with("localhost:" + std::to_string(held) + " ")) << ls.out;
  EXPECT_EQ(ls.out.find("localhost:" + std::to_string(freed) + " "), std::string::npos) << ls.out;
  EXPECT_FALSE(fs::exists(state_file(freed)));

  // Killed while something else takes its port: whatever it is might be the
  // agent's, so the file stays and every command says so.
  const pid_t held_pid = agent_pid(held);
  const std::string before = slurp(state_file(held));
  ::kill(held_pid, SIGKILL);
  EXPECT_EQ(reap(held_pid), 128 + SIGKILL);
  {
    auto squatter = net::TcpListener::listen_loopback(held);
    ASSERT_TRUE(squatter.has_value());
    const std::string message =
        "Error: proxy on localhost:" + std::to_string(held) + " could not be reached; its recovery state was retained\n";
    for (const Words& args : {Words{"proxy", "ls"}, Words{"proxy", "stop", std::to_string(held)},
                              Words{"proxy", "stop", "--all"}, Words{"proxy", "start", "box", mapping(held)}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      auto r = vorn(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, message);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(slurp(state_file(held)), before);
    }
    EXPECT_TRUE(agents_running().empty());
  }
  ls = vorn({"proxy", "ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "No running proxies.\n");
  EXPECT_FALSE(fs::exists(state_file(held)));
}

// The one test that waits out the real readiness time: an agent that cannot
// listen ends at once, and its starter reports it only when the time is up.
// The mapping before it is rolled back.
TEST_F(ProxyBinary, APortHeldByAnotherListenerFailsTheStartAndRollsBackTheEarlierMappings) {
  const int first = free_port();
  const int held = free_port();
  auto squatter = net::TcpListener::listen_loopback(held);
  ASSERT_TRUE(squatter.has_value());
  auto r = vorn({"proxy", "start", "box", mapping(first), mapping(held)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: proxy agent did not become ready\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(state_file(held)));
  expect_gone(first);
  EXPECT_TRUE(agents_running().empty());
}

// ---- Rollback and races ----

// A signal while a later mapping is still waiting for its agent ends the
// start with the signal's status, and the agents already started go too.
TEST_F(ProxyBinary, ASignalDuringAStartRollsBackWhatWasStarted) {
  const int held = free_port();
  auto squatter = net::TcpListener::listen_loopback(held);
  ASSERT_TRUE(squatter.has_value());
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    const int first = free_port();
    const fs::path where = fs::path(dir.path()) / ("signal-" + std::to_string(signo));
    fs::create_directories(where);
    testing::BackgroundProcess start({testing::vorn_binary(), "proxy", "start", "box", mapping(first), mapping(held)},
                                     env(), where.string());
    // The first agent serves; the second cannot listen, so its starter waits.
    ASSERT_TRUE(eventually([&] { return fs::exists(state_file(first)) && agents_running(first).size() == 1; }))
        << start.err();
    remember_agents();
    start.signal(signo);
    auto r = start.finish(60s);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 128 + signo) << r.err;
    EXPECT_EQ(r.out, "");
    expect_gone(first);
    EXPECT_FALSE(fs::exists(state_file(held)));
    EXPECT_TRUE(agents_running().empty());
  }
}

TEST_F(ProxyBinary, ALaterMappingThatFailsStopsTheAgentsStartedBeforeIt) {
  struct Case {
    std::string name;
    int status;
    std::string message;  // with %d for the failing port
    bool stale;           // the failing port's file belongs to a dead agent whose port is held
  };
  const std::vector<Case> cases = {
      {"live agent", 2, "local port %d is already used by a Vorn Computers proxy", false},
      {"dead agent, port held", 1, "proxy on localhost:%d could not be reached; its recovery state was retained", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int first = free_port();
    const int taken = free_port();
    ASSERT_EQ(vorn({"proxy", "start", "box", mapping(taken)}).status, 0);
    const pid_t taken_pid = agent_pid(taken);
    std::unique_ptr<net::TcpListener> squatter;
    if (c.stale) {
      ::kill(taken_pid, SIGKILL);
      ASSERT_EQ(reap(taken_pid), 128 + SIGKILL);
      squatter = net::TcpListener::listen_loopback(taken).value();
    }
    const std::string before = slurp(state_file(taken));

    auto r = vorn({"proxy", "start", "box", mapping(first), mapping(taken)});
    std::string message = c.message;
    message.replace(message.find("%d"), 2, std::to_string(taken));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "Error: " + message + "\n");
    EXPECT_EQ(r.out, "");
    expect_gone(first);
    // The other port's file and agent are left as they were.
    EXPECT_EQ(slurp(state_file(taken)), before);
    EXPECT_EQ(agents_running(), c.stale ? std::vector<pid_t>{} : std::vector<pid_t>{taken_pid});
    if (!c.stale) {
      ASSERT_EQ(vorn({"proxy", "stop", std::to_string(taken)}).status, 0);
      EXPECT_EQ(reap(taken_pid), 0);
    } else {
      squatter.reset();
      ASSERT_EQ(vorn({"proxy", "ls"}).status, 0);
    }
    EXPECT_FALSE(fs::exists(state_file(taken)));
  }
}

// Whichever start loses — before it spawns (it finds the winner's file) or
// after (its agent cannot listen, and it finds the winner's file) — says the
// port is a proxy's and leaves the winner alone.
TEST_F(ProxyBinary, TwoStartsOnOnePortLeaveExactlyOneAgent) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const int local = free_port();
    Words argv = {testing::vorn_binary(), "proxy", "start", "box", mapping(local)};
    const fs::path a_dir = fs::path(dir.path()) / ("race-a-" + std::to_string(round));
    const fs::path b_dir = fs::path(dir.path()) / ("race-b-" + std::to_string(round));
    fs::create_directories(a_dir);
    fs::create_directories(b_dir);
    testing::ProcessResult ra, rb;
    {
      testing::BackgroundProcess a(argv, env(), a_dir.string());
      testing::BackgroundProcess b(argv, env(), b_dir.string());
      ra = a.finish(60s);
      rb = b.finish(60s);
    }
    remember_agents();
    ASSERT_FALSE(ra.hung || rb.hung);
    const auto& winner = ra.status == 0 ? ra : rb;
    const auto& loser = ra.status == 0 ? rb : ra;
    EXPECT_EQ(winner.status, 0) << ra.err << rb.err;
    EXPECT_EQ(loser.status, 2) << loser.err;
    EXPECT_EQ(loser.err, "Error: local port " + std::to_string(local) + " is already used by a Vorn Computers proxy\n");
    EXPECT_EQ(loser.out, "");
    const pid_t pid = agent_pid(local);
    EXPECT_TRUE(eventually([&] { return agents_running(local) == std::vector<pid_t>{pid}; }));
    EXPECT_EQ(exchange(local, "one"), "one");
    auto ls = vorn({"proxy", "ls", "--json"});
    EXPECT_EQ(parse(ls.out).find("proxies")->size(), 1u) << ls.out;
    ASSERT_EQ(vorn({"proxy", "stop", std::to_string(local)}).status, 0);
    EXPECT_EQ(reap(pid), 0);
    expect_gone(local);
  }
}

// ---- Arguments ----

TEST_F(ProxyBinary, ArgumentsAreCheckedBeforeAnyAgentStarts) {
  const int valid = free_port();
  struct Case {
    Words args;
    std::string err;
  };
  std::vector<Case> cases;
  for (std::string m : {"0", "65536", "8080:", ":80", "8080:80:90", "abc", "80:0", "80:65536", "99999999999999999999"}) {
    cases.push_back({{"proxy", "start", "box", mapping(valid), m}, "Error: invalid port mapping: " + m + "\n"});
  }
  cases.push_back({{"proxy", "start", "box", mapping(valid), std::to_string(valid) + ":22"},
                   "Error: a local port was specified more than once\n"});
  cases.push_back({{"proxy", "stop"}, "Error: pass one or more local ports, or use --all\n"});
  cases.push_back({{"proxy", "stop", "abc"}, "Error: invalid port mapping: abc\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(state_dir()));
  EXPECT_TRUE(agents_running().empty());
  EXPECT_TRUE(port_free(valid));
}

// After "--", a computer named like a flag is the computer, on the agent's
// command line too.
TEST_F(ProxyBinary, AComputerNamedLikeAFlag) {
  fake::serve_demo_proxy(fake, {.slug = "--version", .api_key = "vk_test"});
  const int local = free_port();
  auto r = vorn({"proxy", "start", "--", "--version", mapping(local)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("localhost:" + std::to_string(local) + " \u2192 --version:")) << r.out;
  const pid_t pid = agent_pid(local);
  Words args = nul_words("/proc/" + std::to_string(pid) + "/cmdline");
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[args.size() - 3], "--version");
  EXPECT_EQ(args[2], "--");
  EXPECT_EQ(exchange(local, "flagged"), "flagged");
  EXPECT_GE(fake.count("POST", "/api/computers/--version/proxy-ticket"), 1u);
  auto ls = vorn({"proxy", "ls", "--json"});
  const json::Value entry = parse(ls.out).find("proxies")->items().at(0);
  EXPECT_EQ(string_of(entry, "computer"), "--version");
  EXPECT_EQ(string_of(entry, "target_status"), "passed");
}

// ---- Credentials and access ----

TEST_F(ProxyBinary, TheAgentUsesTheCallersKeyOrElseTheConfigurationFiles) {
  struct Case {
    std::string slug;
    std::optional<std::string> env_key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"keyed-file", std::nullopt, "vk_config"},
      {"keyed-env", "vk_env", "vk_env"},
  };
  Env config_env = {{"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.path() + "/config"}};
  ASSERT_TRUE(config::update(config_env, [](config::File file) -> Result<config::File> {
    file.api_key = "vk_config";
    return file;
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    fake::serve_demo_proxy(fake, {.slug = c.slug, .api_key = c.expected});
    EnvMap environment = env();
    environment.erase("VORN_API_KEY");
    if (c.env_key) environment["VORN_API_KEY"] = *c.env_key;
    const int local = free_port();
    auto r = vorn({"proxy", "start", c.slug, mapping(local)}, environment);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(exchange(local, "keyed"), "keyed");
    std::vector<std::string> seen;
    for (const auto& q : fake.requests()) {
      if (q.path == "/api/computers/" + c.slug + "/proxy-ticket") seen.push_back(q.header("Authorization").value_or(""));
    }
    EXPECT_EQ(seen, std::vector<std::string>{"Bearer " + c.expected});
    const std::string environ = slurp("/proc/" + std::to_string(agent_pid(local)) + "/environ");
    EXPECT_EQ(environ.find(c.expected), std::string::npos);
  }

  // A key the service refuses: the client's connection is dropped, and the
  // listing says why without showing the key.
  EnvMap environment = env();
  environment["VORN_API_KEY"] = "vk_refused";
  const int local = free_port();
  ASSERT_EQ(vorn({"proxy", "start", "box", mapping(local)}, environment).status, 0);
  EXPECT_EQ(exchange(local, "refused"), "");
  testing::ProcessResult ls;
  EXPECT_TRUE(eventually([&] {
    ls = vorn({"proxy", "ls"});
    return ls.out.find(" \u2014 target failed; connections 0 active/1 total; bytes 0 to VM/0 from VM; last error: "
                       "Proxy ticket request failed: invalid credentials\n") != std::string::npos;
  })) << ls.out << ls.err;
  EXPECT_EQ(ls.out.find("vk_refused"), std::string::npos) << ls.out;
}

// Another user on this machine can reach the control port but is cut off
// before a byte is read, token or not; the owner is answered.
TEST_F(ProxyBinary, TheControlEndpointAnswersOnlyItsOwner) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const int local = free_port();
  ASSERT_EQ(vorn({"proxy", "start", "box", mapping(local)}).status, 0);
  const json::Value st = state(local);
  const int control = static_cast<int>(int_of(st, "control_port"));
  const std::string token = string_of(st, "token");
  const std::string request = status_request(token);

  EXPECT_EQ(testing::connect_as_stranger(control, request, 15s), testing::StrangerSaw::closed);

  const std::string answered = raw_request(control, request);
  EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered;
  EXPECT_NE(answered.find("\"status\":\"ready\""), std::string::npos) << answered;
  const std::string refused = raw_request(control, status_request(std::string(token.size(), 'x')));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  EXPECT_EQ(vorn({"proxy", "ls"}).status, 0);
}

}  // namespace
}  // namespace vorn
