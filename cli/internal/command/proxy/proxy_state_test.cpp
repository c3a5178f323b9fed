/*
 * Exercises the proxy state files only through their public functions: directory choice from the
 * environment, file naming, the validity rule field by field, then real writes, reads, enumeration
 * and guarded removal inside a temporary directory. Disk tests create state with write_proxy_state
 * and inspect it with slurp, stat and access, while put plants content the agent would never
 * write, so the reader is checked against hand-made files too. Each test makes its own temporary
 * directory, so no test depends on files left by another.
 */
#include "internal/command/proxy/proxy_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace vorn::command {
namespace {

// A record that passes the validity rule under the name proxy-<local_port>.json: a 32-character
// token (above the 24-character minimum pinned in Validity), ports in range, a nonzero pid and the
// status "ready" in lower case. Tests change one field of it at a time so that a failure points at
// that one rule.
ProxyState sample(std::int64_t local_port = 8080) {
  return ProxyState{
      .version = 1,
      .token = std::string(32, 't'),
      .control_port = 41000,
      .computer_id = "box",
      .computer = "box",
      .local_port = local_port,
      .remote_port = 80,
      .pid = 4242,
      .started_at = "2026-01-02T03:04:05.123456789Z",
      .listener_status = "ready",
  };
}

// Reads the whole file in binary mode, so line feeds and escaped bytes come back unchanged for
// exact comparison with the expected text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file and writes exactly the given bytes; this is how tests plant files,
// links' targets and damaged content beside the agent's own.
void put(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Shows that blanks around a value are trimmed (first case), a trailing slash is not doubled
// (second), and a blank or empty variable falls through to the next one in the order
// XDG_STATE_HOME, LOCALAPPDATA, HOME.
TEST(ProxyState, Directory) {
  struct Case {
    Env env;
    std::string want;
  } cases[] = {
      {{{"XDG_STATE_HOME", " /x/state "}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, "/x/state/velkin/proxies"},
      {{{"XDG_STATE_HOME", "/x/state/"}}, "/x/state/velkin/proxies"},
      {{{"XDG_STATE_HOME", "  \t"}, {"HOME", "/h"}}, "/h/.local/state/velkin/proxies"},
      {{{"XDG_STATE_HOME", ""}, {"LOCALAPPDATA", " /l "}, {"HOME", "/h"}}, "/l/Velkin/proxies"},
      {{{"LOCALAPPDATA", " "}, {"HOME", " /h "}}, "/h/.local/state/velkin/proxies"},
  };
  for (const auto& c : cases) {
    auto got = proxy_directory(c.env);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // Without HOME the account's own home directory stands in.
  auto fallback = proxy_directory(Env{{"HOME", " "}});
  // Only the suffix is checked because the account's home directory differs from machine to
  // machine.
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_TRUE(fallback->ends_with("/.local/state/velkin/proxies")) << *fallback;
}

TEST(ProxyState, Path) {
  EXPECT_EQ(proxy_state_path("/s/velkin/proxies", 8080), "/s/velkin/proxies/proxy-8080.json");
  // A trailing slash on the directory does not produce a double separator.
  EXPECT_EQ(proxy_state_path("/s/", 1), "/s/proxy-1.json");
}

// Each case starts from sample() and applies one change, so the expected result isolates a single
// rule: version exactly 1, token of at least 24 characters, ports from 1 to 65535, nonzero pid,
// non-empty computer fields (a lone blank counts), a case-sensitive status, and a base name whose
// digits match local_port.
TEST(ProxyState, Validity) {
  struct Case {
    const char* what;
    std::string base;
    // A plain function pointer is enough because every case's lambda captures nothing and so
    // converts to one.
    void (*change)(ProxyState&);
    bool want;
  } cases[] = {
      {"complete", "proxy-8080.json", [](ProxyState&) {}, true},
      {"bare number", "8080", [](ProxyState&) {}, true},
      {"prefix only", "proxy-8080", [](ProxyState&) {}, true},
      {"other port in the name", "proxy-8080.json", [](ProxyState& s) { s.local_port = 8081; }, false},
      {"name not a number", "proxy-http.json", [](ProxyState&) {}, false},
      {"name with a blank", "proxy- 8080.json", [](ProxyState&) {}, false},
      {"version 2", "proxy-8080.json", [](ProxyState& s) { s.version = 2; }, false},
      {"version 0", "proxy-8080.json", [](ProxyState& s) { s.version = 0; }, false},
      {"token of 23", "proxy-8080.json", [](ProxyState& s) { s.token.assign(23, 'a'); }, false},
      {"token of 24", "proxy-8080.json", [](ProxyState& s) { s.token.assign(24, 'a'); }, true},
      {"control port 0", "proxy-8080.json", [](ProxyState& s) { s.control_port = 0; }, false},
      {"control port 65536", "proxy-8080.json", [](ProxyState& s) { s.control_port = 65536; }, false},
      {"remote port 65535", "proxy-8080.json", [](ProxyState& s) { s.remote_port = 65535; }, true},
      {"remote port -1", "proxy-8080.json", [](ProxyState& s) { s.remote_port = -1; }, false},
      {"local port 70000", "proxy-70000.json", [](ProxyState& s) { s.local_port = 70000; }, false},
      {"no computer id", "proxy-8080.json", [](ProxyState& s) { s.computer_id.clear(); }, false},
      {"no computer", "proxy-8080.json", [](ProxyState& s) { s.computer.clear(); }, false},
      {"blank computer kept", "proxy-8080.json", [](ProxyState& s) { s.computer = s.computer_id = " "; }, true},
      {"no start time", "proxy-8080.json", [](ProxyState& s) { s.started_at.clear(); }, false},
      {"pid 0", "proxy-8080.json", [](ProxyState& s) { s.pid = 0; }, false},
      {"status Ready", "proxy-8080.json", [](ProxyState& s) { s.listener_status = "Ready"; }, false},
      {"status empty", "proxy-8080.json", [](ProxyState& s) { s.listener_status.clear(); }, false},
  };
  for (const auto& c : cases) {
    ProxyState s = sample();
    c.change(s);
    EXPECT_EQ(valid_proxy_state(c.base, s), c.want) << c.what;
  }
}

// The directory is three levels below the temporary one and none of them exists yet, so the write
// must create all three, which the mode checks below then inspect.
TEST(ProxyState, WriteThenRead) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/state/velkin/proxies";
  ProxyState s = sample();
  s.computer = s.computer_id = "a<b>&c";
  ASSERT_TRUE(write_proxy_state(dir, s));

  const std::string path = dir + "/proxy-8080.json";
  // Fixes the exact bytes: keys in the struct's field order, no spaces, and a single trailing line
  // feed.
  EXPECT_EQ(slurp(path),
            "{\"version\":1,\"token\":\"" + s.token +
                "\",\"control_port\":41000,\"computer_id\":\"a\\u003cb\\u003e\\u0026c\","
                "\"computer\":\"a\\u003cb\\u003e\\u0026c\",\"local_port\":8080,\"remote_port\":80,\"pid\":4242,"
                "\"started_at\":\"2026-01-02T03:04:05.123456789Z\",\"listener_status\":\"ready\"}\n");
  auto back = read_proxy_state(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const std::string& made : {dir, tmp.path() + "/state/velkin", tmp.path() + "/state"}) {
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  // Nothing but the file itself is left behind.
  std::vector<std::string> names;
  // Listing the directory also shows that the temporary file was renamed away rather than left
  // beside the final one.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"proxy-8080.json"});
}

// Covers two paths of the writer at once: an existing directory whose mode must not change, and a
// leftover entry under the temporary name.
TEST(ProxyState, WriteLeavesAnExistingDirectoryAndReplacesStaleTemporary) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/proxies";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is reduced by the process umask, so chmod sets 0755 exactly before the write is
  // checked against it.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string path = dir + "/proxy-8080.json";
  // The writer names its temporary file <path>.<pid>.tmp, and the writing process here is the test
  // itself, so getpid yields the very name it will use.
  const std::string stale = path + "." + std::to_string(::getpid()) + ".tmp";
  // A link planted under the temporary name is removed, not followed.
  const std::string victim = tmp.path() + "/victim";
  put(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), stale.c_str()), 0);

  ASSERT_TRUE(write_proxy_state(dir, sample()));
  // The target still holds "keep", so the link was removed and not written through.
  EXPECT_EQ(slurp(victim), "keep");
  // access fails because the temporary name no longer exists after the rename.
  EXPECT_NE(::access(stale.c_str(), F_OK), 0);
  EXPECT_TRUE(read_proxy_state(path));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A second write replaces the file whole.
  ProxyState next = sample();
  // A different pid makes it visible that the second write replaced the content instead of leaving
  // the first record in place.
  next.pid = 5151;
  ASSERT_TRUE(write_proxy_state(dir, next));
  EXPECT_EQ(read_proxy_state(path)->pid, 5151);
}

// A regular file stands where a parent directory would have to be created, so creating the
// directory fails, and the error text must name that blocking path.
TEST(ProxyState, WriteFailsWhereTheDirectoryCannotBe) {
  testing::TempDir tmp;
  const std::string blocker = tmp.path() + "/file";
  put(blocker, "x");
  auto written = write_proxy_state(blocker + "/proxies", sample());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text().find(blocker), std::string::npos) << written.error().text();
}

// Every case is written to the same path, overwriting the one before, and each must read as
// nullopt: an absent pid decodes as zero and fails the validity rule, and the 70 KiB padding
// exceeds what any agent writes.
TEST(ProxyState, ReadRefusesWhatTheAgentNeverWrites) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/proxy-8080.json";
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "proxy"},
      {"an array", "[1]"},
      {"two values", "{} {}"},
      {"port as text",
       R"({"version":1,"token":"tttttttttttttttttttttttttttttttt","control_port":"41000","computer_id":"b",)"
       R"("computer":"b","local_port":8080,"remote_port":80,"pid":1,"started_at":"x","listener_status":"ready"})"},
      {"fractional pid",
       R"({"version":1,"token":"tttttttttttttttttttttttttttttttt","control_port":41000,"computer_id":"b",)"
       R"("computer":"b","local_port":8080,"remote_port":80,"pid":1.5,"started_at":"x","listener_status":"ready"})"},
      {"port beyond 64 bits",
       R"({"version":1,"token":"tttttttttttttttttttttttttttttttt","control_port":41000,"computer_id":"b",)"
       R"("computer":"b","local_port":18446744073709559696,"remote_port":80,"pid":1,"started_at":"x",)"
       R"("listener_status":"ready"})"},
      {"missing pid",
       R"({"version":1,"token":"tttttttttttttttttttttttttttttttt","control_port":41000,"computer_id":"b",)"
       R"("computer":"b","local_port":8080,"remote_port":80,"started_at":"x","listener_status":"ready"})"},
      {"oversized", "{\"pad\":\"" + std::string(70 * 1024, 'x') + "\"}"},
  };
  // A stray success here would mean read_proxy_state accepts content the agent never produces.
  for (const auto& c : cases) {
    put(path, c.content);
    EXPECT_FALSE(read_proxy_state(path)) << c.what;
  }
  // Other keys are ignored, a null is absent, the line feed is optional.
  put(path,
      R"({"extra":[1,{"a":2}],"version":1,"token":"tttttttttttttttttttttttttttttttt","control_port":41000,)"
      R"("computer_id":"b","computer":"b","local_port":8080,"remote_port":80,"pid":7,"started_at":"x",)"
      R"("listener_status":"ready","note":null})");
  // Unknown keys, including a nested array and a null, are skipped, and this content has no
  // trailing line feed yet still reads.
  auto got = read_proxy_state(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pid, 7);
  // A path with no file behind it yields nullopt rather than an error.
  EXPECT_FALSE(read_proxy_state(tmp.path() + "/proxy-1.json")) << "missing file";

  // A FIFO under the name does not hold the reader.
  const std::string fifo = tmp.path() + "/proxy-9.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever opens this FIFO, so the call must return nullopt instead of waiting for one.
  EXPECT_FALSE(read_proxy_state(fifo));
}

// Nine entries are planted but only five match: the .bak suffix, notes.json and the directory
// named proxy-1.json are excluded. Valid content under proxy-7000.json fails the name rule, so it
// joins the empty proxy-9000.json among the invalid records, which come first in name order, then
// the valid ones by port.
TEST(ProxyState, Enumeration) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/proxies";
  ASSERT_TRUE(write_proxy_state(dir, sample(9090)));
  ASSERT_TRUE(write_proxy_state(dir, sample(8080)));
  ASSERT_TRUE(write_proxy_state(dir, sample(80)));
  // An empty file still counts as an entry; it is enumerated as not valid.
  put(dir + "/proxy-9000.json", "");
  put(dir + "/proxy-8080.json.bak", slurp(dir + "/proxy-8080.json"));
  put(dir + "/notes.json", "{}");
  // A directory with a state file's name is skipped rather than reported.
  ASSERT_EQ(::mkdir((dir + "/proxy-1.json").c_str(), 0700), 0);
  // Valid content under the wrong name is enumerated as not valid.
  put(dir + "/proxy-7000.json", slurp(dir + "/proxy-8080.json"));

  auto records = proxy_states(dir);
  ASSERT_TRUE(records) << records.error().text();
  // Five records: proxy-7000 and proxy-9000 (both invalid), then ports 80, 8080 and 9090.
  ASSERT_EQ(records->size(), 5u);
  struct Want {
    std::string name;
    bool valid;
    std::int64_t port;
  } want[] = {
      {"proxy-7000.json", false, 0}, {"proxy-9000.json", false, 0}, {"proxy-80.json", true, 80},
      {"proxy-8080.json", true, 8080}, {"proxy-9090.json", true, 9090},
  };
  for (std::size_t i = 0; i < records->size(); ++i) {
    const auto& r = (*records)[i];
    EXPECT_EQ(r.path, dir + "/" + want[i].name) << i;
    EXPECT_EQ(r.valid, want[i].valid) << i;
    EXPECT_EQ(r.state.local_port, want[i].port) << i;
    if (!r.valid) {
      // An invalid record carries the default state even when its content decodes, as
      // proxy-7000.json's does.
      EXPECT_EQ(r.state, ProxyState{}) << i;
    }
  }
}

TEST(ProxyState, EnumerationOfAMissingDirectory) {
  testing::TempDir tmp;
  // A directory that was never made is an empty success, while a regular file in its place below
  // is an error.
  auto records = proxy_states(tmp.path() + "/never/made");
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_TRUE(records->empty());

  const std::string file = tmp.path() + "/file";
  put(file, "x");
  EXPECT_FALSE(proxy_states(file)) << "a file where the directory should be";
}

// The second write replaces the first agent's file at the same port with a new pid and token, as
// when another agent has taken the port since.
TEST(ProxyState, RemovesOnlyItsOwnFile) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/proxies";
  const ProxyState mine = sample();
  ASSERT_TRUE(write_proxy_state(dir, mine));
  const std::string path = proxy_state_path(dir, mine.local_port);

  // Another agent took the port since: its file stays.
  ProxyState other = mine;
  other.pid = mine.pid + 1;
  other.token = std::string(32, 'o');
  ASSERT_TRUE(write_proxy_state(dir, other));
  struct Case {
    std::int64_t pid;
    std::string token;
  } refused[] = {{mine.pid, mine.token}, {other.pid, mine.token}, {mine.pid, other.token}};
  // Each refused pair matches the current file in pid or token alone, or in neither; every one
  // must leave the file in place and still readable.
  for (const auto& c : refused) {
    auto removed = remove_proxy_state_if_owned(path, c.pid, c.token);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(read_proxy_state(path));
  }
  // Only when both pid and token match the current record is the file removed, and the call
  // reports true.
  auto removed = remove_proxy_state_if_owned(path, other.pid, other.token);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  // Gone already, or not valid: nothing to remove, and an invalid file is kept.
  removed = remove_proxy_state_if_owned(path, other.pid, other.token);
  // Removing again finds no file and reports false without an error.
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  put(path, "not json");
  // pid 0 and an empty token cannot match, because undecodable content yields no record to compare
  // against.
  removed = remove_proxy_state_if_owned(path, 0, "");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  // The undecodable file is left byte for byte as it was.
  EXPECT_EQ(slurp(path), "not json");
}

}  // namespace
}  // namespace vorn::command
