// ssh with the real binary on a pseudo-terminal of its own: first with a
// recording stand-in for ssh first on PATH (and the real ssh-keygen), for the
// command line it gets, the statuses and every way of ending; then with the real
// OpenSSH client against an unprivileged sshd behind the fake's proxy WebSocket.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/demo_proxy.hpp"
#include "fake_service/fake_service.hpp"
#include "platform/io/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/net/tcp.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

constexpr std::string_view kComputer =
    R"({"id":"cmp_1","slug":"box","status":"running","created_at":"2025-01-01T00:00:00Z",)"
    R"("visibility":"private","network_policy":{"mode":"open"}})";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Words lines_of(const std::string& text) {
  Words out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

::testing::AssertionResult same_settings(const termios& a, const termios& b) {
  if (a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
      std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << std::hex << "iflag " << a.c_iflag << "/" << b.c_iflag << " oflag "
                                       << a.c_oflag << "/" << b.c_oflag << " lflag " << a.c_lflag << "/" << b.c_lflag;
}

// The text between two markers of a script, or "".
std::string between(const std::string& text, std::string_view open, std::string_view close) {
  auto a = text.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  auto b = text.find(close, a);
  return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

struct Scripts {
  std::string install, removal;
};

// Standard Base64 through the URL-safe decoder the library has.
std::optional<std::string> base64_decode(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return io::base64url_decode(text);
}

// Splits what the exec route received into the installation and the removal.
bool is_install(const std::string& script) { return script.find("base64 -d") != std::string::npos; }

// ---- With a recording ssh ----

// Records its arguments (one a line), the temporary directory's files and the
// public key; "wait" puts the terminal in raw mode as ssh would, says it is ready
// and waits for a signal, recording SIGTERM.
constexpr std::string_view kFakeSSH = R"SH(#!/bin/bash
log="$FAKE_SSH_LOG"
printf '%s\n' "$@" > "$log.args"
key="$2"
ls "$(dirname "$key")" > "$log.dir"
cp "$key.pub" "$log.pub"
case "${FAKE_SSH_MODE:-exit}" in
  wait)
    stty raw -echo
    trap 'echo TERM > "$log.signal"; kill "$pid" 2>/dev/null; exit 143' TERM
    printf 'fake-ssh-ready\n'
    sleep 600 &
    pid=$!
    wait "$pid"
    ;;
  *)
    exit "${FAKE_SSH_STATUS:-0}"
    ;;
esac
)SH";

class SSHBinary : public ::testing::Test {
 protected:
  using ExecReply = std::function<fake::Reply(const fake::Request&)>;

  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(tmp());
    std::ofstream(bin() / "ssh") << kFakeSSH;
    fs::permissions(bin() / "ssh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fake.route("GET", "/api/computers/box", fake::Reply::json(200, std::string(kComputer)));
    fake.route("POST", "/api/computers/box/proxy-ticket",
               fake::Reply::json(200, R"({"ws_url":"/proxy/ws?ticket=t1","expires_at":"2099-01-01T00:00:00Z"})"));
    fake.route("POST", "/api/computers/box/exec", [this](const fake::Request& r) {
      auto body = json::parse(r.body);
      std::string script = body && body->find("command") ? body->find("command")->as_string() : "";
      ExecReply reply;
      {
        std::lock_guard lock(mu);
        (is_install(script) ? scripts.install : scripts.removal) = script;
        reply = is_install(script) ? install_reply : removal_reply;
      }
      if (reply) return reply(r);
      return fake::Reply::json(200, R"({"stdout":"","stderr":"","exit_code":0})");
    });
  }

  fs::path bin() const { return fs::path(dir.path()) / "bin"; }
  fs::path tmp() const { return fs::path(dir.path()) / "tmp"; }
  fs::path log() const { return fs::path(dir.path()) / "ssh"; }

  void start(const Words& args, std::map<std::string, std::string> extra = {}) {
    Words argv = {testing::vorn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::PtyOptions options;
    options.env = {{"HOME", dir.path()},
                   {"XDG_CONFIG_HOME", dir.path() + "/config"},
                   {"VORN_BASE_URL", fake.base_url()},
                   {"VORN_API_KEY", "vk_test"},
                   {"TERM", "xterm"},
                   {"NO_COLOR", "1"},
                   {"TMPDIR", tmp().string()},
                   {"FAKE_SSH_LOG", log().string()},
                   {"PATH", bin().string() + ":/usr/bin:/bin"}};
    for (auto& [k, v] : extra) options.env[k] = v;
    std::lock_guard lock(mu);
    proc = std::make_unique<testing::PtyProcess>(argv, options);
  }

  testing::PtyResult finish() {
    auto r = proc->wait(20s);
    EXPECT_FALSE(r.timed_out) << r.output;
    return r;
  }

  void signal_vorn(int signo) {
    std::lock_guard lock(mu);
    proc->signal(signo);
  }

  Scripts seen() {
    std::lock_guard lock(mu);
    return scripts;
  }

  Words ssh_args() const { return lines_of(slurp(fs::path(log().string() + ".args"))); }

  // What every way out leaves: the key line removed with the tag it was
  // installed with, and no temporary directory.
  void expect_cleaned_up() {
    auto s = seen();
    ASSERT_FALSE(s.install.empty());
    const std::string tag = between(s.install, "grep -Fv -- '", "'");
    EXPECT_TRUE(std::regex_match(tag, std::regex("velkinvm-ssh-[0-9a-f]{12}4[0-9a-f]{3}"))) << tag;
    EXPECT_NE(s.removal.find("grep -Fv -- '" + tag + "' \"$auth\""), std::string::npos) << s.removal;
    EXPECT_TRUE(fs::is_empty(tmp()));
  }

  fake::FakeService fake;
  testing::TempDir dir;
  std::mutex mu;
  std::unique_ptr<testing::PtyProcess> proc;
  Scripts scripts;
  ExecReply install_reply, removal_reply;
};

TEST_F(SSHBinary, RunsSSHWithTheFixedArgumentsTheUsersAndTheQuotedRemoteCommand) {
  struct Case {
    Words words;  // after "ssh box"
    Words tail;   // ssh's arguments after the twelve fixed ones
  };
  const std::vector<Case> cases = {
      {{}, {"velkin@127.0.0.1"}},
      {{"--", "-L", "8080:localhost:80", "uptime"}, {"-L", "8080:localhost:80", "velkin@127.0.0.1", "'uptime'"}},
      {{"--", "-p2222", "ls"}, {"-p2222", "velkin@127.0.0.1", "'ls'"}},
      {{"--", "-vp", "2222", "ls"}, {"-vp", "2222", "velkin@127.0.0.1", "'ls'"}},
      {{"--", "--", "-v"}, {"velkin@127.0.0.1", "'-v'"}},
      {{"--", "echo", "it's", "a b"}, {"velkin@127.0.0.1", R"('echo' 'it'"'"'s' 'a b')"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Words args = {"ssh", "box"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    start(args);
    auto r = finish();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Ready box · SSH"), std::string::npos) << r.output;

    Words got = ssh_args();
    ASSERT_GE(got.size(), 12u);
    const fs::path key = got[1];
    EXPECT_EQ(got[0], "-i");
    EXPECT_EQ(key.parent_path().parent_path(), tmp());
    EXPECT_TRUE(key.parent_path().filename().string().starts_with("velkin-ssh-"));
    EXPECT_EQ(key.filename(), "id_ed25519");
    EXPECT_EQ(got[2], "-p");
    EXPECT_TRUE(std::regex_match(got[3], std::regex("[1-9][0-9]*")));
    EXPECT_EQ(Words(got.begin() + 4, got.begin() + 12),
              (Words{"-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + (key.parent_path() / "known_hosts").string(),
                     "-o", "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR"}));
    EXPECT_EQ(Words(got.begin() + 12, got.end()), c.tail);
    // The key pair was there while ssh ran, and the public half is what was installed.
    EXPECT_EQ(slurp(log().string() + ".dir"), "id_ed25519\nid_ed25519.pub\n");
    const std::string public_key = slurp(log().string() + ".pub");
    EXPECT_TRUE(public_key.starts_with("ssh-ed25519 ")) << public_key;
    EXPECT_TRUE(public_key.ends_with(" velkinvm-ephemeral\n")) << public_key;
    const std::string trimmed = public_key.substr(0, public_key.size() - 1);
    EXPECT_NE(seen().install.find("printf %s '" + io::base64_encode(trimmed) + "' | base64 -d"), std::string::npos);
    expect_cleaned_up();
  }
}

TEST_F(SSHBinary, SSHsStatusWithAFailedRemovalIsAnAPIErrorWithThatStatus) {
  removal_reply = [](const fake::Request&) {
    return fake::Reply::json(200, R"({"stdout":"","stderr":"rm: read-only file system\n","exit_code":1})");
  };
  start({"ssh", "box"}, {{"FAKE_SSH_STATUS", "255"}});
  auto r = finish();
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_NE(r.output.find("Error: command exited with status 255; temporary SSH cleanup failed: rm: read-only file "
                          "system"),
            std::string::npos)
      << r.output;
  expect_cleaned_up();

  removal_reply = nullptr;
  start({"ssh", "box"}, {{"FAKE_SSH_STATUS", "255"}});
  r = finish();
  EXPECT_EQ(r.status, 255) << r.output;
  EXPECT_EQ(r.output.find("Error:"), std::string::npos) << r.output;
}

TEST_F(SSHBinary, AFailedInstallationStillRemovesTheKey) {
  install_reply = [](const fake::Request&) {
    return fake::Reply::json(
        200, R"({"stdout":"","stderr":"openssh-server is not installed in this VM image\n","exit_code":127})");
  };
  start({"ssh", "box"});
  auto r = finish();
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Failed to open SSH to box"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Error: openssh-server is not installed in this VM image"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(log().string() + ".args"));
  expect_cleaned_up();
}

TEST_F(SSHBinary, ATerminatingSignalWhileSSHRunsStopsItAndCleansUp) {
  struct Case {
    int signo;
    int status;
  } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signo);
    fs::remove(log().string() + ".signal");
    start({"ssh", "box"}, {{"FAKE_SSH_MODE", "wait"}});
    const termios before = proc->initial_attributes();
    ASSERT_TRUE(proc->wait_output("fake-ssh-ready", 20s)) << proc->output();
    EXPECT_NE(proc->attributes().c_lflag & ECHO, before.c_lflag & ECHO);  // the stand-in took the terminal raw
    signal_vorn(c.signo);
    auto r = finish();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(slurp(log().string() + ".signal"), "TERM\n");
    EXPECT_TRUE(same_settings(before, r.attributes));
    expect_cleaned_up();
  }
}

// After a signal the run would end with the signal's status and say nothing; a
// key line that may be left behind is reported instead, with the command's status.
TEST_F(SSHBinary, ACleanUpThatFailsAfterASignalIsReported) {
  removal_reply = [](const fake::Request&) {
    return fake::Reply::json(200, R"({"stdout":"","stderr":"rm: read-only file system","exit_code":1})");
  };
  start({"ssh", "box"}, {{"FAKE_SSH_MODE", "wait"}});
  ASSERT_TRUE(proc->wait_output("fake-ssh-ready", 20s)) << proc->output();
  signal_vorn(SIGTERM);
  auto r = finish();
  EXPECT_EQ(r.status, 130) << r.output;
  EXPECT_NE(r.output.find("Error: command exited with status 130; temporary SSH cleanup failed: rm: read-only file "
                          "system"),
            std::string::npos)
      << r.output;
  expect_cleaned_up();
}

TEST_F(SSHBinary, ATerminatingSignalDuringTheInstallationCleansUp) {
  install_reply = [this](const fake::Request&) {
    signal_vorn(SIGTERM);
    fake::Reply never;
    never.header_delay = 600s;
    return never;
  };
  start({"ssh", "box"});
  auto r = finish();
  EXPECT_EQ(r.status, 143) << r.output;
  EXPECT_FALSE(fs::exists(log().string() + ".args"));
  expect_cleaned_up();
}

// ---- With the real OpenSSH ----

const char* kNssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

// An sshd of its own on a loopback port, running as an unprivileged user that
// nss_wrapper names velkin: uid 65534 when the tests run as root, else the
// tests' own user. The fake's exec route plays the guest's root: it takes the
// key and the forced-command script from the installation script.
class RealOpenSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* needed : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", kNssWrapper}) {
      if (!fs::exists(needed)) GTEST_SKIP() << needed << " is missing; scripts/setup installs it";
    }
    char tmpl[] = "/tmp/vorn-sshd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    uid_ = ::getuid() == 0 ? 65534 : ::getuid();
    gid_ = ::getuid() == 0 ? 65534 : ::getgid();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "client");
    fs::create_directories(root_ / "log");
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (root_ / "host_key").string()).c_str()), 0);
    std::ofstream(root_ / "passwd") << "velkin:x:" << uid_ << ":" << gid_ << ":velkin:" << (root_ / "home").string()
                                    << ":/bin/bash\n";
    std::ofstream(root_ / "group") << "velkin:x:" << gid_ << ":\n";
    std::ofstream(root_ / "authorized_keys") << "";

    auto free_port = net::TcpListener::listen_loopback(0);
    ASSERT_TRUE(free_port.has_value());
    port_ = (*free_port)->port();
    free_port->reset();
    std::ofstream(root_ / "sshd_config") << "ListenAddress 127.0.0.1\nPort " << port_ << "\nHostKey "
                                         << (root_ / "host_key").string() << "\nAuthorizedKeysFile "
                                         << (root_ / "authorized_keys").string()
                                         << "\nStrictModes no\nUsePAM no\nPidFile none\nPasswordAuthentication no\n"
                                            "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n";
    hand_over(root_);
    ::chmod((root_ / "host_key").c_str(), 0600);  // its owner's alone, or sshd refuses it

    Words argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (root_ / "sshd_config").string()};
    if (::getuid() == 0) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    sshd_ = std::make_unique<testing::BackgroundProcess>(
        argv,
        std::map<std::string, std::string>{{"LD_PRELOAD", kNssWrapper},
                                           {"NSS_WRAPPER_PASSWD", (root_ / "passwd").string()},
                                           {"NSS_WRAPPER_GROUP", (root_ / "group").string()}},
        (root_ / "log").string());
    // Ready once it accepts a connection; bounded, and sshd says why if it never does.
    bool listening = false;
    for (int i = 0; i < 500 && !listening && sshd_->running(); ++i) {
      listening = net::dial_loopback(Context::background(), port_).has_value();
      if (!listening) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(listening) << "sshd: " << sshd_->err() << sshd_->out();

    fake.route("GET", "/api/computers/box", fake::Reply::json(200, std::string(kComputer)));
    fake.route("POST", "/api/computers/box/proxy-ticket",
               fake::Reply::json(200, R"({"ws_url":"/proxy/ws?ticket=t1","expires_at":"2099-01-01T00:00:00Z"})"));
    fake.route("POST", "/api/computers/box/exec", [this](const fake::Request& r) { return guest_root(r); });
    fake.route_websocket("/proxy/ws", [this](fake::WebSocketPeer& peer) { fake::forward_websocket_to_tcp(peer, port_); });
  }

  void TearDown() override {
    if (sshd_) {
      sshd_->signal(SIGTERM);
      sshd_->finish(10s);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Readable, and owned by the daemon's user, everywhere under the directory.
  void hand_over(const fs::path& p) {
    ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644);
    if (::getuid() == 0) [[maybe_unused]] auto rc = ::chown(p.c_str(), uid_, gid_);
    if (fs::is_directory(p)) {
      for (const auto& e : fs::directory_iterator(p)) hand_over(e.path());
    }
  }

  // What the installation script does in a guest, done here: the forced-command
  // script from its heredoc, and the key line with the tag.
  fake::Reply guest_root(const fake::Request& r) {
    auto body = json::parse(r.body);
    const std::string script = body ? body->find("command")->as_string() : "";
    const std::string tag = between(script, "grep -Fv -- '", "'");
    if (is_install(script)) {
      const std::string session = between(script, "<<'VELKIN_SSH_SESSION'\n", "\nVELKIN_SSH_SESSION\n");
      const auto key = base64_decode(between(script, "key=$(printf %s '", "' | base64 -d)"));
      std::ofstream(root_ / "ssh-session") << session << "\n";
      ::chmod((root_ / "ssh-session").c_str(), 0755);
      std::ofstream(root_ / "authorized_keys")
          << "command=\"" << (root_ / "ssh-session").string() << "\" " << key.value_or("") << " " << tag << "\n";
    } else {
      std::ofstream(root_ / "authorized_keys") << "";
    }
    std::lock_guard lock(mu_);
    ++exec_calls_;
    return fake::Reply::json(200, R"({"stdout":"","stderr":"","exit_code":0})");
  }

  testing::PtyResult run(const Words& args, const std::string& tmpdir) {
    Words argv = {testing::vorn_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::PtyOptions options;
    options.env = {{"HOME", (root_ / "client").string()},
                   {"XDG_CONFIG_HOME", (root_ / "client" / "config").string()},
                   {"VORN_BASE_URL", fake.base_url()},
                   {"VORN_API_KEY", "vk_test"},
                   {"TERM", "xterm"},
                   {"NO_COLOR", "1"},
                   {"TMPDIR", tmpdir},
                   {"PATH", "/usr/bin:/bin"}};
    testing::PtyProcess proc(argv, options);
    auto r = proc.wait(60s);
    EXPECT_FALSE(r.timed_out) << r.output;
    return r;
  }

  fs::path root_;
  unsigned uid_ = 0, gid_ = 0;
  int port_ = 0;
  std::unique_ptr<testing::BackgroundProcess> sshd_;
  fake::FakeService fake;
  std::mutex mu_;
  int exec_calls_ = 0;
};

TEST_F(RealOpenSSH, RemoteCommandsRunThroughALoginShellWithTheirStatus) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  auto r = run({"ssh", "box", "--", "echo", "it's"}, tmp.string());
  EXPECT_EQ(r.status, 0) << r.output << sshd_->err();
  EXPECT_NE(r.output.find("it's\r\n"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::is_empty(tmp));

  r = run({"ssh", "box", "--", "exit", "3"}, tmp.string());
  EXPECT_EQ(r.status, 3) << r.output << sshd_->err();
  EXPECT_TRUE(fs::is_empty(tmp));
  std::lock_guard lock(mu_);
  EXPECT_EQ(exec_calls_, 4);  // an installation and a removal each
  EXPECT_EQ(slurp(root_ / "authorized_keys"), "");
}

// Without a remote command ssh owns the console: the login shell reads what is
// typed, and the console's mode is the user's again afterwards.
TEST_F(RealOpenSSH, AnInteractiveLoginShell) {
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  Words argv = {testing::vorn_binary(), "ssh", "box"};
  testing::PtyOptions options;
  options.env = {{"HOME", (root_ / "client").string()}, {"XDG_CONFIG_HOME", (root_ / "client" / "config").string()},
                 {"VORN_BASE_URL", fake.base_url()},    {"VORN_API_KEY", "vk_test"},
                 {"TERM", "xterm"},                     {"NO_COLOR", "1"},
                 {"TMPDIR", tmp.string()},              {"PATH", "/usr/bin:/bin"}};
  testing::PtyProcess proc(argv, options);
  const termios before = proc.initial_attributes();
  ASSERT_TRUE(proc.wait_output("Ready box · SSH", 30s)) << proc.output();
  proc.type("echo typed-$((6*7)); exit 4\r");
  auto r = proc.wait(60s);
  EXPECT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.status, 4) << r.output << sshd_->err();
  EXPECT_NE(r.output.find("typed-42"), std::string::npos) << r.output;
  EXPECT_TRUE(same_settings(before, r.attributes));
  EXPECT_TRUE(fs::is_empty(tmp));
}

// ssh splits UserKnownHostsFile at blanks and expands % tokens in it and in the
// identity: the host key must still land in the temporary directory, and the key
// must still be found.
TEST_F(RealOpenSSH, ATemporaryDirectoryWithABlankAndAPercentSign) {
  const fs::path tmp = root_ / "tmp dir %d";
  fs::create_directories(tmp);
  const passwd* me = ::getpwuid(::getuid());
  const fs::path own_known_hosts = fs::path(me != nullptr ? me->pw_dir : "/nonexistent") / ".ssh" / "known_hosts";
  const std::string own_before = slurp(own_known_hosts);

  auto r = run({"ssh", "box", "--", "echo", "through"}, tmp.string());
  EXPECT_EQ(r.status, 0) << r.output << sshd_->err();
  EXPECT_NE(r.output.find("through\r\n"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::is_empty(tmp));
  // Split at the blank, the first half would have been written next to it.
  EXPECT_FALSE(fs::exists(root_ / "tmp"));
  EXPECT_EQ(slurp(own_known_hosts), own_before);
}

}  // namespace
}  // namespace vorn
