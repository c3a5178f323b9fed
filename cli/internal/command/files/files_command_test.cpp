/*
 * Runs the whole CLI through app::run against a fake service, with a temporary HOME and a work
 * directory for local files. Each test routes replies on the fake, calls vorn with the arguments
 * and any standard input, and checks the exit status, stdout and stderr, the requests the fake
 * recorded, and the files left on disk. Across these cases, argument and local-side failures exit
 * with status 2 and send no request, while service and transport failures exit with status 1. Some
 * tests shrink request deadlines with set_timeout_scale, and TearDown puts the scale back.
 */
#include "internal/command/files/files_command.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archives/tar_builder.hpp"
#include "fake_service/fake_service.hpp"
#include "internal/api/api.hpp"
#include "internal/app/app.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/command/files/archive.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"
#include "support/process.hpp"

namespace vorn::command {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Target path of the stat route on the fake for the computer "box".
constexpr std::string_view kStat = "/api/computers/box/files/stat";
// A complete, valid file record, reused as a stat reply, a list entry and a mkdir reply.
constexpr std::string_view kFileRecord =
    R"({"name":"app.py","type":"file","size":120,"mode":"0644","uid":1000,"gid":1000,"mtime":"2026-03-01T09:05:59Z"})";

// The exit status and the captured stdout and stderr of one CLI run.
struct Outcome {
  int status = 0;
  std::string out, err;
};

// Reads the whole file as bytes so NULs and other binary content compare exactly.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The chmod after writing sets the mode exactly, whatever the process umask is.
void write_file(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// lstat inspects a link itself, not its target; the mask keeps the permission bits plus setuid,
// setgid and sticky.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every path below a directory with its kind and content, to show it unchanged.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Keys are paths relative to root; links are recorded by their target text rather than followed,
  // so a change anywhere in the tree shows as a difference.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = "file " + read_file(e.path().string());
    } else {
      out[rel] = "dir";
    }
  }
  return out;
}

// Used to check that no entry with a given prefix, such as a ".vorn-read-" temporary, was left in
// a directory.
bool has_entry_starting(const std::string& dir, std::string_view prefix) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// Collects only the start of what is written and counts the rest.
class CountingWriter final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    // Keeps at most the first 64 bytes, so an 80 MiB stream can be counted without being held in
    // memory.
    if (head_.size() < 64) head_.append(data.substr(0, 64 - head_.size()));
    count_ += data.size();
    return ok();
  }
  std::uint64_t count() const { return count_; }
  const std::string& head() const { return head_; }

 private:
  std::uint64_t count_ = 0;
  std::string head_;
};

class FilesTest : public ::testing::Test {
 protected:
  // HOME and XDG_CONFIG_HOME point into the temporary directory so no real configuration is read;
  // the base URL sends every request to the fake and the key lets the client be built.
  void SetUp() override {
    home_ = tmp_.path() + "/home";
    work_ = tmp_.path() + "/work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    env_ = {{"HOME", home_},
            {"XDG_CONFIG_HOME", home_ + "/config"},
            {"VORN_BASE_URL", fake.base_url()},
            {"VORN_API_KEY", "vk_test"}};
  }
  // Tests that shorten deadlines set the scale, and this reset keeps the change from reaching
  // later tests.
  void TearDown() override { api::testing::set_timeout_scale(1.0); }

  Outcome vorn(const std::vector<std::string>& args, const std::string& input = "") {
    io::StringWriter out;
    // Standard output goes to a string; vorn_to lets a test pass its own writer instead.
    Outcome o = vorn_to(out, args, input);
    o.out = out.str();
    return o;
  }

  Outcome vorn_to(io::Writer& out, const std::vector<std::string>& args, const std::string& input = "") {
    io::StringReader in(input);
    io::StringWriter err;
    app::SystemIO sys{&in, &out, &err, false, false, false, env_};
    // Runs with a background context, so only deadlines or the CLI's own checks can end a run.
    int status = app::run(Context::background(), args, sys);
    return {status, "", err.str()};
  }

  std::string local(const std::string& rel) const { return work_ + "/" + rel; }

  // The only request that arrived; an empty one when there was not exactly one.
  fake::Request only_request() const {
    // Fails the test when the count is not one, and returns an empty request so the caller's
    // checks fail instead of indexing out of range.
    auto requests = fake.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.size() == 1 ? requests[0] : fake::Request{};
  }

  fake::FakeService fake;
  testing::TempDir tmp_;
  std::string home_, work_;
  Env env_;
};

// ---- the group and the checks made before any request ----

TEST_F(FilesTest, TheGroupAnswersToItsAliases) {
  // The same stat route answers under all three group names.
  fake.route("GET", std::string(kStat), fake::Reply::json(200, std::string(kFileRecord)));
  for (std::string group : {"files", "fs", "file"}) {
    auto r = vorn({group, "stat", "box", "/home/velkin/app.py"});
    EXPECT_EQ(r.status, 0) << group << ": " << r.err;
    EXPECT_EQ(r.out, "app.py  file  120 bytes  0644  1000:1000  2026-03-01 09:05 UTC\n") << group;
  }
  // The last request shows the remote path sent as an escaped query, with every slash as %2F.
  EXPECT_EQ(fake.requests().back().target, "/api/computers/box/files/stat?path=%2Fhome%2Fvelkin%2Fapp.py");
}

// Without any credential: each of these fails on its own check, so none of
// them gets as far as the client, and nothing is sent.
TEST_F(FilesTest, ChecksComeBeforeTheClientAndSendNothing) {
  // With the key removed, any command that reached the client would fail with "not logged in" and
  // status 1, so status 2 with each listed message proves the check came first.
  env_.erase("VORN_API_KEY");
  write_file(local("plain.txt"), "x");
  const std::string missing = local("missing");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"files", "ls"}, "computer is required"},
      {{"files", "read", "box"}, "path is required"},
      {{"files", "stat", "box", "  "}, "path is required"},
      {{"files", "stat", "box", "/a", "/b"}, "accepts at most 2 arg(s), received 3"},
      {{"files", "write", "box", "/x", "--input", "in.txt", "--content", ""},
       "pass either --input or --content, not both"},
      {{"files", "write", "box", "/x", "--input", missing},
       "failed to read input file: open " + missing + ": no such file or directory"},
      {{"files", "upload", "box"}, "local path is required"},
      {{"files", "upload", "box", "proj"}, "remote directory is required"},
      {{"files", "upload", "box", "/", "/home/velkin"}, "cannot upload the filesystem root"},
      {{"files", "upload", "box", missing, "/home/velkin"}, "local path does not exist: " + missing},
      {{"files", "download", "box"}, "remote path is required"},
      {{"files", "download", "box", "/r", missing},
       "local destination must be an existing directory; use files read --output for one exact file: " + missing},
      {{"files", "download", "box", "/r", local("plain.txt")},
       "local destination must be an existing directory; use files read --output for one exact file: " +
           local("plain.txt")},
  };
  for (const auto& c : cases) {
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
  }
  // With --json, an argument error is printed as a JSON object on stderr with the code
  // invalid_arguments.
  auto json = vorn({"files", "read", "--json", "box", "/x"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.err, R"({"success":false,"code":"invalid_arguments",)"
                      R"("error":"--json requires --output for files read; stdout is raw file content"})"
                      "\n");
  EXPECT_TRUE(fake.requests().empty());

  // The same commands with nothing wrong do reach the missing credential.
  auto r = vorn({"files", "stat", "box", "/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: not logged in"));
}

TEST_F(FilesTest, InsideTheAccountSSHSessionOnlyRemoteWorkIsAllowed) {
  // VORN_SSH marks the account SSH session; each refusal names the operation and the gateway host.
  env_["VORN_SSH"] = "1";
  env_["VORN_API_KEY"] = "vorn_ssh_test";
  const std::string outside = ", outside ssh " + std::string(buildinfo::ssh_gateway_host());
  write_file(local("in.txt"), "x");
  struct Case {
    std::vector<std::string> args;
    std::string operation;
  } refused[] = {
      {{"files", "read", "box", "/x", "-o", local("out")}, "files read --output"},
      {{"files", "write", "box", "/x", "-i", local("in.txt")}, "files write --input"},
      {{"files", "upload", "box", local("in.txt"), "/home/velkin"}, "files upload"},
      {{"files", "download", "box", "/x", work_}, "files download"},
  };
  for (const auto& c : refused) {
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, 2) << c.operation;
    EXPECT_EQ(r.err, "Error: " + c.operation + " is local-only; run it from your local terminal" + outside + "\n");
  }
  EXPECT_TRUE(fake.requests().empty());

  // A read to stdout touches nothing local, so it is still allowed inside the session.
  fake.route("GET", "/api/computers/box/files/read", fake::Reply{.body = "remote bytes"});
  auto r = vorn({"files", "read", "box", "/x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "remote bytes");
}

// ---- read ----

TEST_F(FilesTest, ReadWritesTheBytesUnchangedAsTheyArrive) {
  // The explicit length keeps the NUL and the bytes after it; the bytes also include an escape
  // sequence and 0xff, which must reach stdout unchanged.
  const std::string bytes("\x1b[31mred\0\xff no newline", 22);
  fake.route("GET", "/api/computers/box/files/read",
             fake::Reply{.headers = {{"Content-Type", "application/octet-stream"}}, .chunks = {{bytes}}});
  auto r = vorn({"files", "read", "box", "/home/velkin/a b&c.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, bytes);
  EXPECT_EQ(r.err, "");
  // The space is escaped as '+' and the '&' as %26, so the path cannot split the query.
  EXPECT_EQ(only_request().target, "/api/computers/box/files/read?path=%2Fhome%2Fvelkin%2Fa+b%26c.txt");

  // What arrived is out before the body ends: here the route deadline ends a
  // reply that never finishes, and the first piece is already on the output.
  api::testing::set_timeout_scale(0.002);
  fake.route("GET", "/api/computers/box/files/read", fake::Reply{.chunks = {{"first piece"}}, .hold_open = true});
  r = vorn({"files", "read", "box", "/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "first piece");
  EXPECT_EQ(r.err, "Error: request timed out\n");
}

// Far past the 64 MiB that a reply read whole may hold.
TEST_F(FilesTest, ReadStreamsFilesOfAnySize) {
  constexpr int kMiB = 80;
  fake::Reply big;
  // Produces 80 pieces of 1 MiB each and then an empty string, which ends the body.
  big.generate = [sent = 0]() mutable -> std::string {
    if (sent == kMiB) return {};
    ++sent;
    return std::string(std::size_t{1} << 20, 'z');
  };
  fake.route("GET", "/api/computers/box/files/read", big);
  CountingWriter out;
  auto r = vorn_to(out, {"files", "read", "box", "/big"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 80 << 20 is 83886080 bytes, all of which reached the writer.
  EXPECT_EQ(out.count(), std::uint64_t{kMiB} << 20);
}

TEST_F(FilesTest, ReadOutputCreatesOrReplacesTheFileWhole) {
  fake.route("GET", "/api/computers/box/files/read", fake::Reply{.body = "new content"});

  auto r = vorn({"files", "read", "--json", "box", "/r.txt", "-o", local("new.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  // A new output file is created with mode 0600, and the JSON keys come out in sorted order.
  EXPECT_EQ(r.out, R"({"output":")" + local("new.txt") + R"(","path":"/r.txt","size":11,"success":true})" "\n");
  EXPECT_EQ(read_file(local("new.txt")), "new content");
  EXPECT_EQ(mode_of(local("new.txt")), 0600u);

  // An existing file keeps its permission bits; through a link, the file it
  // names is replaced and the link stays.
  write_file(local("kept.txt"), "old and longer content", 0640);
  ASSERT_EQ(::symlink("kept.txt", local("link").c_str()), 0);
  r = vorn({"files", "read", "box", "/r.txt", "--output", local("link")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 Wrote " + local("link") + "\n");
  EXPECT_EQ(read_file(local("kept.txt")), "new content");
  EXPECT_EQ(mode_of(local("kept.txt")), 0640u);
  EXPECT_TRUE(fs::is_symlink(local("link")));

  // A dangling link names the file to create.
  ASSERT_EQ(::symlink("made.txt", local("dangling").c_str()), 0);
  r = vorn({"files", "read", "box", "/r.txt", "-o", local("dangling")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(local("made.txt")), "new content");
  EXPECT_FALSE(has_entry_starting(work_, ".vorn-read-"));
}

TEST_F(FilesTest, AFailedReadLeavesTheOutputAsItWas) {
  write_file(local("kept.txt"), "old", 0644);
  auto before = snapshot(work_);
  // The reply is cut short after its first bytes.
  fake.route("GET", "/api/computers/box/files/read", fake::Reply{.body = "replacement", .cut_after = 4});
  auto r = vorn({"files", "read", "box", "/r.txt", "-o", local("kept.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unexpected EOF\n");

  // A service error is reported by its detail text, and the output file again stays as it was.
  fake.route("GET", "/api/computers/box/files/read", fake::Reply::json(404, R"({"detail":"file not found"})"));
  r = vorn({"files", "read", "box", "/r.txt", "-o", local("kept.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: file not found\n");
  EXPECT_EQ(snapshot(work_), before);

  // Local failures are the user's to fix.
  fake.route("GET", "/api/computers/box/files/read", fake::Reply{.body = "replacement"});
  struct Case {
    std::string output;
    std::string message;
  } cases[] = {
      {local("no/such/dir.txt"), "open " + local("no/such/dir.txt") + ": no such file or directory"},
      {work_, "open " + work_ + ": is a directory"},
      {work_ + "/", "open " + work_ + "/: is a directory"},
  };
  for (const auto& c : cases) {
    r = vorn({"files", "read", "box", "/r.txt", "-o", c.output});
    EXPECT_EQ(r.status, 2) << c.output;
    EXPECT_EQ(r.err, "Error: failed to write output file: " + c.message + "\n");
  }
  EXPECT_EQ(snapshot(work_), before);
}

// A FIFO (or a device) is written to, not replaced by a plain file.
TEST_F(FilesTest, ReadOutputIntoAFifoWritesThroughIt) {
  const std::string fifo = local("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening the FIFO for reading blocks until a writer opens it, so the reader runs on its own
  // thread.
  std::thread reader([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  fake.route("GET", "/api/computers/box/files/read", fake::Reply{.body = "through the pipe"});
  auto r = vorn({"files", "read", "box", "/r", "-o", fifo});
  // Should vorn not have opened it, this releases the reader.
  if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(received, "through the pipe");
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  // The FIFO itself was written through and was not replaced by a regular file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// ---- write ----

TEST_F(FilesTest, WriteSendsTheContentAndTheFlagsGiven) {
  write_file(local("in.txt"), "from a file");
  struct Case {
    std::vector<std::string> flags;
    std::string input;  // standard input
    std::string query;
    std::string body;
  } cases[] = {
      {{"--content", ""}, "ignored", "path=%2Fx", ""},
      {{}, "", "path=%2Fx", ""},
      {{}, "from stdin\n", "path=%2Fx", "from stdin\n"},
      {{"--input", "", "--content", "literal"}, "", "path=%2Fx", "literal"},
      {{"-i", local("in.txt")}, "", "path=%2Fx", "from a file"},
      {{"--uid", "0", "--content", "c"}, "", "path=%2Fx&uid=0", "c"},
      {{"--mode", "0644", "--gid", "5", "--uid", "7", "--content", "c"}, "", "path=%2Fx&uid=7&gid=5&mode=0644", "c"},
      {{"--mode", "u+x &", "--content", "c"}, "", "path=%2Fx&mode=u%2Bx+%26", "c"},
  };
  // The reply's path has spaces around it; the human line names the trimmed path the user typed,
  // "/x".
  fake.route("PUT", "/api/computers/box/files/write", fake::Reply::json(200, R"({"path":" /x ","size":4})"));
  for (const auto& c : cases) {
    std::vector<std::string> args = {"files", "write", "box", " /x "};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto before = fake.requests().size();
    auto r = vorn(args, c.input);
    EXPECT_EQ(r.status, 0) << c.query << ": " << r.err;
    EXPECT_EQ(r.out, "Wrote /x\n");
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().query, c.query);
    EXPECT_EQ(requests.back().body, c.body) << c.query;
    // The body is sent with no Content-Type header.
    EXPECT_EQ(requests.back().header("Content-Type"), std::nullopt);
  }

  auto r = vorn({"files", "write", "--json", "box", "/x", "--content", "data"});
  EXPECT_EQ(r.out, R"({"path":"/x","size":4,"success":true})" "\n");

  // A size sent as a string fails the reply check as "response.size: expected number".
  fake.route("PUT", "/api/computers/box/files/write", fake::Reply::json(200, R"({"path":"/x","size":"4"})"));
  r = vorn({"files", "write", "box", "/x", "--content", "data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: server returned invalid response: response.size: expected number\n");
}

// ---- list, stat, mkdir, rm ----

TEST_F(FilesTest, ListShowsTheHeadingAndOneLinePerEntry) {
  // The second entry has an mtime that is not a timestamp and an extra member; its line shows the
  // mtime as sent.
  const std::string reply = R"({"path":"/home/velkin","count":2,"entries":[)" + std::string(kFileRecord) +
                            R"(,{"name":"data","type":"dir","size":0,"mode":"0755","uid":0,"gid":0,"mtime":"yesterday","extra":1}]})";
  fake.route("GET", "/api/computers/box/files/list", fake::Reply::json(200, reply));
  auto r = vorn({"files", "ls", "box"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "/home/velkin  2 entries\n"
            "app.py  file  120 bytes  0644  1000:1000  2026-03-01 09:05 UTC\n"
            "data  dir  0 bytes  0755  0:0  yesterday\n");
  // With only the computer given, the guest home is listed.
  EXPECT_EQ(only_request().query, "path=%2Fhome%2Fvelkin");

  // JSON is the reply itself, with success added.
  r = vorn({"files", "list", "--json", "box", "/srv"});
  // The outputs are compared as parsed JSON, so member order does not matter; the output is the
  // reply plus success.
  EXPECT_EQ(json::parse(r.out).value(), json::parse(R"({"success":true,)" + reply.substr(1)).value());
  EXPECT_EQ(fake.requests().back().query, "path=%2Fsrv");
}

TEST_F(FilesTest, MalformedListRepliesNameTheFieldAtFault) {
  const std::string entry(kFileRecord);
  struct Case {
    std::string reply;
    std::string message;
  } cases[] = {
      {R"({"count":0,"entries":[]})", "response.path: expected non-empty string"},
      {R"({"path":"/p","count":1.5,"entries":[]})", "response.count"},
      {R"({"path":"/p","count":0,"entries":{}})", "response.entries: expected array"},
      {R"({"path":"/p","count":2,"entries":[)" + entry + R"(,{"name":"b"}]})", "response.entries[1].type: expected non-empty string"},
      // The entries are checked before the count is compared with them.
      {R"({"path":"/p","count":3,"entries":[)" + entry + R"(,7]})", "response.entries[1]: expected object"},
      {R"({"path":"/p","count":2,"entries":[)" + entry + "," + entry + "," + entry + "]}", "response.count"},
  };
  for (const auto& c : cases) {
    fake.route("GET", "/api/computers/box/files/list", fake::Reply::json(200, c.reply));
    auto r = vorn({"files", "ls", "box", "/p"});
    EXPECT_EQ(r.status, 1) << c.reply;
    EXPECT_EQ(r.err, "Error: server returned invalid response: " + c.message + "\n") << c.reply;
  }
}

TEST_F(FilesTest, StatChecksTheRecordAndKeepsItWhole) {
  // Given an empty value, the key is removed from the record; otherwise the key's value is
  // replaced with the parsed JSON.
  auto with = [](std::string_view key, std::string_view value) {
    auto record = json::parse(kFileRecord).value();
    if (value.empty()) {
      json::Value copy = json::Value::map();
      for (const auto& m : record.members()) {
        if (m.key != key) copy.set(m.key, m.value);
      }
      return json::write(copy);
    }
    record.set(key, json::parse(value).value());
    return json::write(record);
  };
  struct Case {
    std::string reply;
    std::string message;
  } cases[] = {
      {with("name", ""), "response.file.name: expected non-empty string"},
      {with("type", R"("  ")"), "response.file.type: expected non-empty string"},
      {with("mode", "644"), "response.file.mode: expected non-empty string"},
      {with("mtime", "null"), "response.file.mtime: expected non-empty string"},
      {with("size", R"("120")"), "response.file.size: expected number"},
      {with("uid", "1.5"), "response.file.uid"},
      {with("gid", ""), "response.file.gid: expected number"},
  };
  for (const auto& c : cases) {
    fake.route("GET", std::string(kStat), fake::Reply::json(200, c.reply));
    auto r = vorn({"files", "stat", "box", "/x"});
    EXPECT_EQ(r.status, 1) << c.reply;
    EXPECT_EQ(r.err, "Error: server returned invalid response: " + c.message + "\n") << c.reply;
  }

  // Strings are shown as sent, untrimmed and escaped; extra members reach JSON.
  const std::string odd = R"({"name":" sp ace\u001b","type":"file","size":1,"mode":"0600","uid":1,"gid":2,"mtime":"not a time","x":true})";
  fake.route("GET", std::string(kStat), fake::Reply::json(200, odd));
  auto r = vorn({"files", "stat", "box", "/x"});
  EXPECT_EQ(r.out, " sp ace\\x1b  file  1 bytes  0600  1:2  not a time\n");
  r = vorn({"files", "stat", "box", "/x", "--json"});
  EXPECT_EQ(json::parse(r.out).value(), json::parse(R"({"success":true,"file":)" + odd + "}").value());
}

TEST_F(FilesTest, MkdirSendsItsFlagsAsJSON) {
  fake.route("POST", "/api/computers/box/files/mkdir", fake::Reply::json(200, std::string(kFileRecord)));
  struct Case {
    std::vector<std::string> flags;
    std::string body;
  } cases[] = {
      {{}, R"({"path":"/d","recursive":false})"},
      {{"-p", "--mode", "0700", "--uid", "0", "--gid", "0"}, R"({"path":"/d","recursive":true,"mode":"0700","uid":0,"gid":0})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"files", "mkdir", "box", " /d "};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = vorn(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The message uses the path with its surrounding spaces removed.
    EXPECT_EQ(r.out, "Created /d\n");
    EXPECT_EQ(json::parse(fake.requests().back().body).value(), json::parse(c.body).value());
  }
  auto r = vorn({"files", "mkdir", "--json", "box", "/d"});
  EXPECT_EQ(json::parse(r.out).value(), json::parse(R"({"success":true,"file":)" + std::string(kFileRecord) + "}").value());
}

TEST_F(FilesTest, RmReportsThePathWhateverDeletedSays) {
  // Even with deleted false, the command succeeds with the same line, and recursive=false is sent
  // explicitly.
  fake.route("DELETE", "/api/computers/box/files/delete", fake::Reply::json(200, R"({"path":" /t ","deleted":false})"));
  auto r = vorn({"files", "rm", "box", "/t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 Deleted /t\n");
  EXPECT_EQ(fake.requests().back().query, "path=%2Ft&recursive=false");

  r = vorn({"files", "delete", "-r", "--json", "box", "/t"});
  EXPECT_EQ(r.out, R"({"deleted":false,"path":"/t","success":true})" "\n");
  EXPECT_EQ(fake.requests().back().query, "path=%2Ft&recursive=true");

  // A non-boolean deleted fails the reply check.
  fake.route("DELETE", "/api/computers/box/files/delete", fake::Reply::json(200, R"({"path":"/t","deleted":"yes"})"));
  r = vorn({"files", "rm", "box", "/t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: server returned invalid response: response.deleted\n");
}

// ---- upload ----

constexpr std::string_view kUploadReply = R"({"path":"/home/velkin/proj","files":1,"dirs":2,"bytes":5})";

TEST_F(FilesTest, UploadSendsTheTreeAsOneTarStream) {
  fs::create_directories(local("proj/empty"));
  write_file(local("proj/a.txt"), "hello");
  fake.route("PUT", "/api/computers/box/files/upload", fake::Reply::json(200, std::string(kUploadReply)));

  // The local path is relative, so the test runs from the work directory and goes back to "/"
  // afterwards.
  ASSERT_EQ(::chdir(work_.c_str()), 0);
  auto r = vorn({"files", "upload", "box", " proj/ ", "/home/velkin"});
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Uploaded proj/ into remote directory /home/velkin\n");
  auto sent = only_request();
  EXPECT_EQ(sent.target, "/api/computers/box/files/upload?path=%2Fhome%2Fvelkin");
  // The body is sent chunked, without a Content-Length, because the archive is produced while it
  // is sent.
  EXPECT_EQ(sent.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(sent.header("Content-Type"), std::nullopt);

  // What arrived unpacks into the same tree.
  const std::string unpacked = tmp_.path() + "/unpacked";
  fs::create_directories(unpacked);
  io::StringReader body(sent.body);
  auto entries = unpack(body, unpacked);
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  // Three entries: the directories proj and proj/empty and the file proj/a.txt.
  EXPECT_EQ(*entries, 3u);
  EXPECT_EQ(snapshot(unpacked + "/proj"), snapshot(local("proj")));

  // JSON is the reply with success added; a success of its own wins.
  fake.route("PUT", "/api/computers/box/files/upload",
             fake::Reply::json(200, R"({"success":false,)" + std::string(kUploadReply).substr(1)));
  r = vorn({"files", "upload", "--json", "box", local("proj/a.txt"), "/home/velkin"});
  EXPECT_EQ(json::parse(r.out).value(), json::parse(R"({"success":false,)" + std::string(kUploadReply).substr(1)).value());

  // A reply without bytes fails the upload reply check.
  fake.route("PUT", "/api/computers/box/files/upload", fake::Reply::json(200, R"({"path":"/p","files":1,"dirs":0})"));
  r = vorn({"files", "upload", "box", local("proj"), "/home/velkin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: server returned invalid response: response.bytes: expected number\n");
}

TEST_F(FilesTest, AFailedProducerFailsTheRequestWithItsMessage) {
  fs::create_directories(local("proj"));
  write_file(local("proj/a.txt"), "hello");
  // A symlink inside the tree makes pack fail with "unsupported file type"; the client reports it
  // with the code network_error, and the fake records no request because the body never completed.
  ASSERT_EQ(::symlink("/etc/passwd", local("proj/link").c_str()), 0);
  fake.route("PUT", "/api/computers/box/files/upload", fake::Reply::json(200, std::string(kUploadReply)));
  auto r = vorn({"files", "upload", "--json", "box", local("proj"), "/home/velkin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, R"({"success":false,"code":"network_error","error":"unsupported file type: )" + local("proj/link") +
                       "\"}\n");
  // The body never ended, so the service never saw a request.
  EXPECT_TRUE(fake.requests().empty());
}

// A file that changes between its header and its copy must not arrive with a
// silently wrong size: the stream fails, and the body never completes.
TEST_F(FilesTest, AFileChangedDuringTheUploadFailsIt) {
  fake.route("PUT", "/api/computers/box/files/upload", fake::Reply::json(200, std::string(kUploadReply)));
  // A client built directly, so the test can pass pack a before_copy hook and upload the stream
  // itself.
  auto client = api::Client::make(env_, "");
  ASSERT_TRUE(client.has_value());
  const std::string file = local("data.bin");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 10), 0); }},
      {"extended", [](const std::string& p) { std::ofstream(p, std::ios::app) << std::string(1000, 'y'); }},
  };
  for (const auto& c : cases) {
    // A 300 KiB file is changed between its header and its copy, once truncated to 10 bytes and
    // once extended by 1000 bytes.
    write_file(file, std::string(300 * 1024, 'x'));
    auto stream = pack(Context::background(), file, {.before_copy = c.change});
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    auto reply = client->upload(Context::background(), "PUT", "/api/computers/box/files/upload?path=%2F", **stream);
    (*stream)->close();
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().text(), "file changed while being uploaded: " + file) << c.name;
    const auto* detail = reply.error().find<api::Error>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->code, "network_error");
  }
  EXPECT_TRUE(fake.requests().empty());
}

// A service that refuses the upload on its head and closes: the user sees why,
// not the broken pipe of the writes that followed.
TEST_F(FilesTest, AnUploadRefusedEarlyShowsTheRefusal) {
  // An 8 MiB file; kRefuse makes the fake answer 413 without reading the body, and the message
  // shown is the service's detail.
  write_file(local("big.bin"), std::string(8 << 20, 'b'));
  fake.route("PUT", "/api/computers/box/files/upload",
             fake::Reply::json(413, R"({"detail":"upload exceeds the archive limit"})"), fake::BodyRule::kRefuse);
  auto r = vorn({"files", "upload", "box", local("big.bin"), "/home/velkin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: upload exceeds the archive limit\n");
}

// ---- download ----

TEST_F(FilesTest, DownloadUnpacksIntoTheDirectory) {
  testing::TarBuilder tar;
  // Three entries: proj/, proj/a.txt and proj/sub/ with mode 0700, which must be restored on disk.
  tar.dir("proj/").file("proj/a.txt", "hello").dir("proj/sub/", 0700);
  fake.route("GET", "/api/computers/box/files/download",
             fake::Reply{.headers = {{"Content-Type", "application/x-tar"}}, .body = tar.archive()});

  const std::string dest = local("dest");
  fs::create_directories(dest);
  auto r = vorn({"files", "download", "--json", "box", " /home/velkin/proj ", dest});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"entries":3,"output":")" + dest + R"(","path":"/home/velkin/proj","success":true})" "\n");
  EXPECT_EQ(only_request().target, "/api/computers/box/files/download?path=%2Fhome%2Fvelkin%2Fproj");
  EXPECT_EQ(read_file(dest + "/proj/a.txt"), "hello");
  EXPECT_EQ(mode_of(dest + "/proj/sub"), 0700u);

  // Without a directory, into the current one.
  const std::string here = local("here");
  fs::create_directories(here);
  // Without a directory argument the current directory is used, and the message names it ".".
  ASSERT_EQ(::chdir(here.c_str()), 0);
  r = vorn({"files", "download", "box", "/home/velkin/proj"});
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 Downloaded /home/velkin/proj into local directory .\n");
  EXPECT_EQ(read_file(here + "/proj/a.txt"), "hello");
}

TEST_F(FilesTest, DownloadFailuresLeaveTheDestinationAsItWas) {
  const std::string dest = local("dest");
  fs::create_directories(dest + "/taken");
  write_file(dest + "/kept.txt", "kept");
  auto before = snapshot(dest);

  testing::TarBuilder climbing;
  // ok.txt comes before the "../x" entry, and the snapshot check shows it is not left behind
  // either.
  climbing.file("ok.txt", "fine").file("../x", "escape");
  testing::TarBuilder taken;
  // The destination already holds "taken", so unpacking it is refused.
  taken.dir("taken/").file("taken/new.txt", "new");
  testing::TarBuilder partial;
  partial.file("a.txt", std::string(4096, 'a'));
  testing::TarBuilder three;
  // entries() gives the archive without its end marker. Each 600-byte file takes a 512-byte header
  // plus two 512-byte data blocks, 1536 bytes in all, so the first 1536 bytes are exactly the
  // first entry.
  three.file("a", std::string(600, 'a')).file("b", std::string(600, 'b')).file("c", std::string(600, 'c'));

  struct Case {
    std::string name;
    fake::Reply reply;
    int status;
    std::string error;
  } cases[] = {
      {"refused entry", fake::Reply{.body = climbing.archive()}, 2,
       "failed to write downloaded files: unsafe archive entry: ../x"},
      {"existing name", fake::Reply{.body = taken.archive()}, 2,
       "failed to write downloaded files: destination already contains taken"},
      {"not an archive", fake::Reply{.body = std::string(1024, 'q')}, 2, "failed to write downloaded files: "},
      // A body complete as far as the transport can tell, but not as an archive.
      {"archive without its end", fake::Reply{.body = three.entries()}, 2,
       "failed to write downloaded files: invalid archive: the archive ended before its end marker"},
      {"archive cut after an entry", fake::Reply{.body = three.entries().substr(0, 1536)}, 2,
       "failed to write downloaded files: invalid archive: the archive ended before its end marker"},
      // The transport's failures and the service's keep their own code.
      {"body cut short", fake::Reply{.body = partial.archive(), .cut_after = 1024}, 1, "unexpected EOF"},
      {"service error", fake::Reply::json(404, R"({"detail":"path not found"})"), 1, "path not found"},
  };
  for (const auto& c : cases) {
    fake.route("GET", "/api/computers/box/files/download", c.reply);
    auto r = vorn({"files", "download", "box", "/r", dest});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error)) << c.name;
    EXPECT_EQ(snapshot(dest), before) << c.name;
  }

  fake.route("GET", "/api/computers/box/files/download", fake::Reply{.body = three.entries()});
  // In JSON mode the local-side failure carries the code invalid_arguments, matching its status 2.
  auto json = vorn({"files", "download", "--json", "box", "/r", dest});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.err, R"({"success":false,"code":"invalid_arguments","error":"failed to write downloaded files: )"
                      R"(invalid archive: the archive ended before its end marker"})" "\n");
  EXPECT_EQ(snapshot(dest), before);
}

// The route deadline covers reading the archive, however long it takes.
TEST_F(FilesTest, ADownloadStillArrivingAtTheDeadlineTimesOut) {
  testing::TarBuilder tar;
  // A 64 KiB file of which only the first 2048 bytes are sent before the reply is held open, so
  // the shortened deadline expires during unpacking and dest stays empty.
  tar.file("slow.bin", std::string(64 * 1024, 's'));
  api::testing::set_timeout_scale(0.002);
  fake.route("GET", "/api/computers/box/files/download",
             fake::Reply{.chunks = {{tar.entries().substr(0, 2048)}}, .hold_open = true});
  const std::string dest = local("dest");
  fs::create_directories(dest);
  auto r = vorn({"files", "download", "--json", "box", "/r", dest});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, R"({"success":false,"code":"timeout","error":"request timed out"})" "\n");
  EXPECT_TRUE(fs::is_empty(dest));
}

}  // namespace
}  // namespace vorn::command
