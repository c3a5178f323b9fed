/*
 * Pins the exact text of both root scripts and checks that outside values reach them only
 * single-quoted. The KeysFile fixture runs the scripts' keys-file lines with bash on a file in a
 * temporary directory. It builds the scripts from the same line builders the real scripts use,
 * leaving out what needs root, so the filter-then-append order and the grep exit-status rule are
 * exercised for real. RootCommand drives root_command, install_ssh_key and remove_ssh_key against
 * a fake service, routing the exec path before each call.
 */
#include "internal/command/ssh/ssh_scripts.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_service/fake_service.hpp"
#include "platform/io/base64.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {
namespace {

// The tests look for this tag verbatim inside grep -Fv and at the end of the appended key line.
constexpr std::string_view kTag = "velkinvm-ssh-0123456789abcdef";
constexpr std::string_view kKey64 = "c3NoLWVkMjU1MTkgQUFBQSB2ZWxraW52bS1lcGhlbWVyYWw=";  // "ssh-ed25519 AAAA velkinvm-ephemeral"

// Compared byte for byte, so any change to the script's wording or order must be made here too.
// The filter runs before the append, which is what keeps a repeated installation to one key line.
TEST(SSHScripts, InstallScript) {
  EXPECT_EQ(install_ssh_key_script(kKey64, kTag),
            R"(set -euo pipefail
if ! command -v sshd >/dev/null 2>&1 && [ ! -x /usr/sbin/sshd ]; then
  echo 'openssh-server is not installed in this VM image' >&2
  exit 127
fi
mkdir -p /run/sshd
if command -v systemctl >/dev/null 2>&1; then
  systemctl start ssh 2>/dev/null || systemctl start sshd 2>/dev/null || /usr/sbin/sshd
else
  /usr/sbin/sshd
fi
install -d -m 755 -o velkin -g velkin /home/velkin/.velkin
cat > /home/velkin/.velkin/ssh-session <<'VELKIN_SSH_SESSION'
#!/bin/bash
set -e
[ -f /home/velkin/.velkin/prompt.sh ] && . /home/velkin/.velkin/prompt.sh
[ -f /home/velkin/.velkin/branch-workspace.sh ] && . /home/velkin/.velkin/branch-workspace.sh
if [ -n "${SSH_ORIGINAL_COMMAND:-}" ]; then exec /bin/bash -lc "$SSH_ORIGINAL_COMMAND"; fi
exec /bin/bash -l
VELKIN_SSH_SESSION
chown velkin:velkin /home/velkin/.velkin/ssh-session
chmod 755 /home/velkin/.velkin/ssh-session
install -d -m 700 -o velkin -g velkin /home/velkin/.ssh
auth=/home/velkin/.ssh/authorized_keys
touch "$auth"
chown velkin:velkin "$auth"
chmod 600 "$auth"
tmp=$(mktemp)
{ grep -Fv -- 'velkinvm-ssh-0123456789abcdef' "$auth" || [ "$?" -eq 1 ]; } > "$tmp"
cat "$tmp" > "$auth"
rm -f "$tmp"
key=$(printf %s 'c3NoLWVkMjU1MTkgQUFBQSB2ZWxraW52bS1lcGhlbWVyYWw=' | base64 -d)
printf 'command="/home/velkin/.velkin/ssh-session" %s %s\n' "$key" 'velkinvm-ssh-0123456789abcdef' >> "$auth"
chown velkin:velkin "$auth"
chmod 600 "$auth")");
}

// The missing-file exit comes first so grep never reads an absent file; after it, the same filter
// as the installation's.
TEST(SSHScripts, RemovalScript) {
  EXPECT_EQ(remove_ssh_key_script(kTag),
            R"(set -euo pipefail
auth=/home/velkin/.ssh/authorized_keys
if [ ! -f "$auth" ]; then exit 0; fi
tmp=$(mktemp)
{ grep -Fv -- 'velkinvm-ssh-0123456789abcdef' "$auth" || [ "$?" -eq 1 ]; } > "$tmp"
cat "$tmp" > "$auth"
rm -f "$tmp"
chown velkin:velkin "$auth"
chmod 600 "$auth")");
}

// A single quote in either value is closed, written as '"'"', and reopened, so $(id) stays literal
// text inside quotes and bash never expands it.
TEST(SSHScripts, ValuesEnterOnlyQuoted) {
  const std::string script = install_ssh_key_script("a'b", "t'$(id)");
  EXPECT_NE(script.find(R"(printf %s 'a'"'"'b' | base64 -d)"), std::string::npos);
  EXPECT_NE(script.find(R"(grep -Fv -- 't'"'"'$(id)' "$auth")"), std::string::npos);
}

// The key-file lines of both scripts, run by bash on a keys file of the test's.
class KeysFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auth_ = dir_ / "authorized_keys";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  int bash(const std::string& script) {
    const auto path = dir_ / "script.sh";
    std::ofstream(path) << script << "\n";
    // TMPDIR sends the scripts' mktemp into the test's directory, so the temporary copy lands
    // where TearDown removes it. A script killed by a signal yields -1, which no assertion
    // accepts.
    int status = std::system(("TMPDIR='" + dir_.string() + "' /bin/bash " + path.string()).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The installation's own lines about the keys file, with the test's file.
  int install(std::string_view key, std::string_view tag) {
    // Only touch plus the filter and append lines run here; the daemon start, install -d and chown
    // of the full script need root.
    std::string script = "set -euo pipefail\nauth='" + auth_.string() + "'\ntouch \"$auth\"\n";
    for (const auto& l : ssh_key_filter_lines(tag)) script += l + "\n";
    for (const auto& l : ssh_key_append_lines(io::base64_encode(key), tag)) script += l + "\n";
    return bash(script);
  }

  // The whole removal script, pointed at the test's file, without the chown.
  int remove(std::string_view tag) {
    std::string script;
    std::istringstream lines(remove_ssh_key_script(tag));
    for (std::string line; std::getline(lines, line);) {
      // A chown to the guest user would fail for the test's user. The auth= line is rewritten so
      // the removal edits the test's file.
      if (line.starts_with("chown ")) continue;
      if (line.starts_with("auth=")) line = "auth='" + auth_.string() + "'";
      script += line + "\n";
    }
    return bash(script);
  }

  std::string contents() const {
    std::ifstream in(auth_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_, auth_;
};

// The other key's tag does not contain kTag as a substring, so grep -F keeps it. The second
// installation first filters out the line of the first, so exactly one tagged line follows the
// others.
TEST_F(KeysFile, InstallingTwiceLeavesOneLineAndRemovalLeavesTheOthers) {
  const std::string others = "ssh-ed25519 AAAAother user@laptop\nssh-rsa AAAAmore velkinvm-ssh-ffffffffffffffff\n";
  std::ofstream(auth_) << others;
  const std::string key = "ssh-ed25519 AAAAC3Nz velkinvm-ephemeral";
  const std::string line = "command=\"/home/velkin/.velkin/ssh-session\" " + key + " " + std::string(kTag) + "\n";

  ASSERT_EQ(install(key, kTag), 0);
  ASSERT_EQ(install(key, kTag), 0);
  EXPECT_EQ(contents(), others + line);
  ASSERT_EQ(remove(kTag), 0);
  EXPECT_EQ(contents(), others);
}

TEST_F(KeysFile, AFreshFileTakesTheKeyAndAMissingOneNeedsNoRemoval) {
  // With no file, removal exits 0 before mktemp and creates nothing.
  ASSERT_EQ(remove(kTag), 0);
  EXPECT_FALSE(std::filesystem::exists(auth_));
  ASSERT_EQ(install("ssh-ed25519 AAAA c", kTag), 0);
  EXPECT_EQ(contents(), "command=\"/home/velkin/.velkin/ssh-session\" ssh-ed25519 AAAA c " + std::string(kTag) + "\n");
  // The file now holds only the tagged line, so grep -Fv keeps nothing and exits 1; the || [ "$?"
  // -eq 1 ] clause turns that into success and leaves the file empty.
  ASSERT_EQ(remove(kTag), 0);
  EXPECT_EQ(contents(), "");
}

class RootCommand : public ::testing::Test {
 protected:
  api::Client client() {
    Env env{{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}, {"VORN_API_KEY", "vk_test"}};
    return api::Client::make(env, fake.base_url()).value();
  }
  fake::FakeService fake;
};

TEST_F(RootCommand, RunsTheScriptAsRootAndReadsItsOutcome) {
  fake.route("POST", "/api/computers/box/exec",
             fake::Reply::json(200, R"({"stdout":"out","stderr":"err","exit_code":3.9})"));
  auto r = root_command(Context::background(), client(), "box", "echo hi");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->stdout_text, "out");
  EXPECT_EQ(r->stderr_text, "err");
  // The reply said 3.9, so a fractional exit_code is cut to its integer part.
  EXPECT_EQ(r->exit_code, 3);
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The body is pinned in full: uid and gid 0, cwd "/", bash as the shell.
  EXPECT_EQ(sent[0].body, R"({"command":"echo hi","cwd":"/","gid":0,"shell":"/bin/bash","uid":0})");
}

// Each case routes one reply and runs both calls on it. Exit 127 with a message gives the message
// without its line feed. A whitespace-only stderr falls back to each call's own text. A missing
// stderr or a string exit_code is an invalid response for both calls.
TEST_F(RootCommand, FailuresOfInstallationAndRemoval) {
  struct Case {
    std::string reply;
    std::string install, remove;  // "" for success
  } cases[] = {
      {R"({"stdout":"","stderr":"","exit_code":0})", "", ""},
      {R"({"stdout":"","stderr":"openssh-server is not installed in this VM image\n","exit_code":127})",
       "openssh-server is not installed in this VM image", "openssh-server is not installed in this VM image"},
      {R"({"stdout":"noise","stderr":" \n","exit_code":1})", "failed to install temporary SSH key",
       "cleanup command failed"},
      {R"({"stdout":"","exit_code":0})", "server returned invalid response: SSH command response",
       "server returned invalid response: SSH command response"},
      {R"({"stdout":"","stderr":"","exit_code":"0"})", "server returned invalid response: SSH command response",
       "server returned invalid response: SSH command response"},
  };
  for (const auto& c : cases) {
    fake.route("POST", "/api/computers/box/exec", fake::Reply::json(200, c.reply));
    auto installed = install_ssh_key(Context::background(), client(), "box", "ssh-ed25519 AAAA", kTag);
    EXPECT_EQ(installed ? "" : installed.error().text(), c.install) << c.reply;
    auto removed = remove_ssh_key(client(), "box", kTag);
    EXPECT_EQ(removed ? "" : removed.error().text(), c.remove) << c.reply;
  }
  // What the installation sent: the key in Base64 and the tag.
  auto body = json::parse(fake.requests().front().body).value();
  // install_ssh_key takes the key as plain text, and the script receives it only as Base64 behind
  // printf %s; front() is the first case's installation request.
  EXPECT_NE(body.find("command")->as_string().find("printf %s 'c3NoLWVkMjU1MTkgQUFBQQ==' | base64 -d"),
            std::string::npos);
}

}  // namespace
}  // namespace vorn::command
