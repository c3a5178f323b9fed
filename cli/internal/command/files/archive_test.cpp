#include "internal/command/files/archive.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archives/hostile_archives.hpp"
#include "archives/tar_builder.hpp"
#include "internal/api/api.hpp"
#include "internal/output/output.hpp"
#include "support/process.hpp"

namespace vorn::command {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TarBuilder;
using testing::TarEntry;

// ---- fixtures ----

void make_dir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_file(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void set_mtime(const std::string& path, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything below a directory as one comparable value: each path with its type,
// permission bits and content (or link target). A snapshot that cannot be taken
// fails the test rather than hiding a difference.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string rel = pending.back();
    pending.pop_back();
    std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << path;
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = std::string("link -> ") + fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = std::string("file ") + mode + " " + read_file(path);
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("dir ") + mode;
      for (const auto& e : fs::directory_iterator(path)) {
        std::string name = e.path().filename().string();
        pending.push_back(rel.empty() ? name : rel + "/" + name);
      }
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

bool has_staging(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".vorn-download-")) return true;
  }
  return false;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Result<std::size_t> unpack_bytes(const std::string& bytes, const std::string& dest) {
  io::StringReader in(bytes);
  return unpack(in, dest);
}

// GNU tar and diff as the peers, in the C locale (LANG and LC_ALL unset) and UTC.
testing::ProcessResult tool(std::vector<std::string> argv) {
  const char* path = std::getenv("PATH");
  return testing::run_process(argv, {.env = {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}, {"TZ", "UTC"}}});
}

std::string tar_binary() { return fs::exists("/usr/bin/tar") ? "/usr/bin/tar" : "/bin/tar"; }
std::string diff_binary() { return fs::exists("/usr/bin/diff") ? "/usr/bin/diff" : "/bin/diff"; }

// The packed archive, read to its end.
Result<std::string> pack_all(const std::string& path, PackSeams seams = {}) {
  auto stream = pack(Context::background(), path, std::move(seams));
  if (!stream) return fail(stream.error());
  return io::read_all(**stream);
}

// Gives every directory below `root` u+rwx, so that a tree with 0555 or 0000
// directories can be removed by a user as well as by root.
void open_up(const std::string& root) {
  ::chmod(root.c_str(), 0700);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) open_up(e.path().string());
  }
}

class ArchiveTest : public ::testing::Test {
 protected:
  void TearDown() override { open_up(tmp.path()); }
  std::string path(const std::string& rel) const { return tmp.path() + "/" + rel; }
  testing::TempDir tmp;
};

// ---- names ----

TEST(UnsafeArchiveName, RefusesWhatCouldLeaveTheDestination) {
  struct Case {
    std::string name;
    bool unsafe;
  } cases[] = {
      {"", true},         {"/etc/passwd", true}, {"../x", true},   {"a/../../x", true}, {"a/..", true},
      {"..", true},       {"a\\b", true},        {"a/b", false},   {"./a/b", false},    {"a//b/", false},
      {".", false},       {"./", false},         {"..a/b..", false}, {"a/.../b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(unsafe_archive_name(c.name), c.unsafe) << '"' << c.name << '"';
}

// ---- pack ----

TEST_F(ArchiveTest, PackRefusesLocalPathsBeforeProducing) {
  make_dir(path("gone"));
  struct Case {
    std::string path, message;
  } cases[] = {
      {path("missing"), "local path does not exist: " + path("missing")},
      {path("gone") + "/../missing/", "local path does not exist: " + path("gone") + "/../missing/"},
      {"/", "cannot upload the filesystem root"},
      {"/tmp/..", "cannot upload the filesystem root"},
  };
  for (const auto& c : cases) {
    auto stream = pack(Context::background(), c.path);
    ASSERT_FALSE(stream.has_value()) << c.path;
    EXPECT_EQ(stream.error().text(), c.message);
    const auto* detail = stream.error().find<output::Error>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->code, "invalid_arguments");
    EXPECT_EQ(detail->exit_code, 2);
  }
}

// A relative path needs the current directory; without one there is no path.
TEST_F(ArchiveTest, PackWithoutACurrentDirectoryIsAnInvalidPath) {
  int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  make_dir(path("cwd"));
  ASSERT_EQ(::chdir(path("cwd").c_str()), 0);
  ASSERT_EQ(::rmdir(path("cwd").c_str()), 0);
  auto stream = pack(Context::background(), "proj");
  ASSERT_EQ(::fchdir(saved), 0);
  ::close(saved);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().text(), "invalid local path: proj");
  ASSERT_NE(stream.error().find<output::Error>(), nullptr);
  EXPECT_EQ(stream.error().find<output::Error>()->exit_code, 2);
}

TEST_F(ArchiveTest, PackFailsTheStreamOnAnythingButFilesAndDirectories) {
  make_dir(path("proj"));
  make_file(path("proj/a"), "a");
  make_dir(path("proj/sub"));
  ASSERT_EQ(::symlink("../a", path("proj/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink(path("proj").c_str(), path("to-proj").c_str()), 0);
  make_dir(path("fifo"));
  ASSERT_EQ(::mkfifo(path("fifo/pipe").c_str(), 0644), 0);

  struct Case {
    std::string root, message;
  } cases[] = {
      {path("proj"), "unsupported file type: " + path("proj/sub/link")},
      {path("to-proj"), "unsupported file type: " + path("to-proj")},
      {path("fifo"), "unsupported file type: " + path("fifo/pipe")},
  };
  for (const auto& c : cases) {
    auto all = pack_all(c.root);
    ASSERT_FALSE(all.has_value()) << c.root;
    EXPECT_EQ(all.error().text(), c.message);
  }
}

struct Listed {
  std::string mode, owner, size, time, name;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << l.mode << ' ' << l.owner << ' ' << l.size << ' ' << l.time << ' ' << l.name;
}

// `tar -tv --full-time --numeric-owner` lines, split at blanks (no name here has one).
std::vector<Listed> listing(const std::string& text) {
  std::vector<Listed> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    Listed l;
    std::string date, clock;
    f >> l.mode >> l.owner >> l.size >> date >> clock >> l.name;
    l.time = date + " " + clock;
    out.push_back(l);
  }
  return out;
}

// How GNU tar shows a name in the C locale: every byte outside printable ASCII
// as a backslash and three octal digits.
std::string tar_shown(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST_F(ArchiveTest, PackedTreeIsWhatGnuTarListsAndExtracts) {
  const std::string long_name = std::string(120, 'l') + ".txt";
  std::string deep = "deep";
  for (int i = 0; i < 9; ++i) deep += "/" + std::string(30, static_cast<char>('a' + i));
  const std::string utf8 = "r\xc3\xa9sum\xc3\xa9.txt";

  // name, directory?, mode, content; in the order the archive must list them.
  struct Node {
    std::string name;
    bool dir;
    mode_t mode;
    std::string data;
  };
  std::vector<Node> nodes = {
      {"proj", true, 0755, ""},
      {"proj/a", true, 0750, ""},
      {"proj/a/x", false, 0644, "x\n"},
      {"proj/a-c", false, 0644, "a-c\n"},
      {"proj/a.txt", false, 0600, "hello\n"},
      {"proj/caf\xe9.txt", false, 0644, "latin-1\n"},
  };
  std::string walk = "proj";
  for (const auto& part : fs::path(deep)) {
    walk += "/" + part.string();
    nodes.push_back({walk, true, 0755, ""});
  }
  nodes.push_back({"proj/" + deep + "/end", false, 0644, "deep\n"});
  for (Node n : std::vector<Node>{{"proj/empty", true, 0755, ""},
                                  {"proj/" + long_name, false, 0644, "long\n"},
                                  {"proj/ro", true, 0555, ""},
                                  {"proj/ro/f", false, 0444, "read only\n"},
                                  {"proj/run.sh", false, 0755, "#!/bin/sh\n"},
                                  {"proj/" + utf8, false, 0644, "utf-8\n"},
                                  {"proj/zero", false, 0644, ""}}) {
    nodes.push_back(n);
  }
  ASSERT_GT(("proj/" + deep + "/end").size(), 255u);

  make_dir(path("src"));
  // Parents are made writable first and get their modes last.
  for (const auto& n : nodes) {
    if (n.dir) {
      make_dir(path("src/" + n.name), 0700);
    } else {
      make_file(path("src/" + n.name), n.data, n.mode);
    }
  }
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (it->dir) {
      ASSERT_EQ(::chmod(path("src/" + it->name).c_str(), it->mode), 0);
    }
    // 1700000000 is 2023-11-14 22:13:20 UTC; .6 s rounds up, .4 s down.
    set_mtime(path("src/" + it->name), 1700000000, it->dir ? 400'000'000 : 600'000'000);
  }

  auto archive = pack_all(path("src/proj") + "/");
  ASSERT_TRUE(archive.has_value()) << archive.error().text();
  make_file(path("packed.tar"), *archive);
  // A UTF-8 name goes out as UTF-8, and only the name that is not UTF-8 is
  // marked as raw bytes.
  EXPECT_THAT(*archive, HasSubstr(" path=proj/" + utf8 + "\n"));
  std::size_t binary = 0;
  for (auto at = archive->find("hdrcharset=BINARY"); at != std::string::npos;
       at = archive->find("hdrcharset=BINARY", at + 1)) {
    ++binary;
  }
  EXPECT_EQ(binary, 1u);

  auto listed = tool({tar_binary(), "--numeric-owner", "--full-time", "-tvf", path("packed.tar")});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<Listed> expected;
  for (const auto& n : nodes) {
    std::string perms = n.dir ? "d" : "-";
    const char* rwx = "rwx";
    for (int bit = 8; bit >= 0; --bit) perms += (n.mode >> bit) & 1 ? rwx[(8 - bit) % 3] : '-';
    expected.push_back({perms, "0/0", std::to_string(n.data.size()),
                        n.dir ? "2023-11-14 22:13:20" : "2023-11-14 22:13:21",
                        tar_shown(n.name) + (n.dir ? "/" : "")});
  }
  EXPECT_EQ(listing(listed.out), expected);

  make_dir(path("out"));
  auto extracted = tool({tar_binary(), "-xf", path("packed.tar"), "-C", path("out")});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  auto diff = tool({diff_binary(), "-r", path("src"), path("out")});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
}

TEST_F(ArchiveTest, PackOfOneFileIsOneEntryUnderItsName) {
  make_file(path("notes.txt"), "remember\n", 0640);
  auto archive = pack_all(path("notes.txt"));
  ASSERT_TRUE(archive.has_value()) << archive.error().text();
  make_file(path("notes.tar"), *archive);
  auto listed = tool({tar_binary(), "--numeric-owner", "-tvf", path("notes.tar")});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto lines = listing(listed.out);
  ASSERT_EQ(lines.size(), 1u) << listed.out;
  EXPECT_EQ(lines[0].mode, "-rw-r-----");
  EXPECT_EQ(lines[0].size, "9");
  EXPECT_EQ(lines[0].name, "notes.txt");
}

// The header promised the size the file had when it was opened; a file that is
// shorter or longer by the time it is copied must fail the stream, not arrive
// padded or cut and reported as sent.
TEST_F(ArchiveTest, AFileChangedWhileCopiedFailsTheStream) {
  make_dir(path("proj"));
  const std::string data(200000, 'd');
  struct Case {
    std::string label;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }},
      {"emptied", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }},
      {"extended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make_file(path("proj/big"), data);
    std::string changed;
    auto stream = pack(Context::background(), path("proj"), {.before_copy = [&](const std::string& p) {
                         changed = p;
                         c.change(p);
                       }});
    ASSERT_TRUE(stream.has_value());
    std::string delivered;
    Result<std::size_t> n = 0;
    char buf[8192];
    while ((n = (*stream)->read(buf)) && *n > 0) delivered.append(buf, *n);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text(), "file changed while being uploaded: " + path("proj/big"));
    EXPECT_EQ(changed, path("proj/big"));
    // What got through before the failure is no archive either: no padded body,
    // no end-of-archive blocks.
    make_dir(path("dest"));
    EXPECT_FALSE(unpack_bytes(delivered, path("dest")).has_value());
    fs::remove_all(path("dest"));
  }
}

// A file may hold more than its size says (the kernel's own files say 0): what
// is read past the size fails the stream rather than being left out unseen.
TEST_F(ArchiveTest, AFileHoldingMoreThanItsSizeFailsTheStream) {
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  auto stream = pack(Context::background(), "/proc/self/status");
  ASSERT_TRUE(stream.has_value());
  Result<std::size_t> n = 0;
  char buf[8192];
  while ((n = (*stream)->read(buf)) && *n > 0) {
  }
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "file changed while being uploaded: /proc/self/status");
}

TEST_F(ArchiveTest, ClosingTheStreamOrEndingTheContextStopsAndJoinsTheProducer) {
  make_dir(path("proj"));
  // Far more than any buffer between the two sides: the producer is mid-copy.
  make_file(path("proj/huge"), "");
  ASSERT_EQ(::truncate(path("proj/huge").c_str(), off_t{256} << 20), 0);

  auto stream = pack(Context::background(), path("proj"));
  ASSERT_TRUE(stream.has_value());
  char buf[4096];
  ASSERT_TRUE((*stream)->read(buf).has_value());
  (*stream)->close();  // returns once the producer has ended
  auto after = (*stream)->read(buf);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "read on closed pipe");
  stream->reset();

  auto ctx = Context::background().with_cancel();
  auto canceled = pack(ctx, path("proj"));
  ASSERT_TRUE(canceled.has_value());
  ASSERT_TRUE((*canceled)->read(buf).has_value());
  ctx.cancel();
  auto n = (*canceled)->read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().is<Canceled>());
  canceled->reset();  // the destructor joins too

  // Dropped without a single read.
  EXPECT_TRUE(pack(Context::background(), path("proj")).has_value());
}

// ---- unpack ----

TEST_F(ArchiveTest, ArchivesFromGnuTarInEveryFormatUnpackAsTheyWere) {
  // A tree every format can carry, and a second part for those with long names.
  make_dir(path("src"));
  make_dir(path("src/proj"), 0700);
  make_dir(path("src/proj/empty"), 0755);
  make_file(path("src/proj/a.txt"), "hello\n", 0600);
  make_file(path("src/proj/zero"), "", 0644);
  make_file(path("src/proj/run.sh"), "#!/bin/sh\n", 0755);
  make_file(path("src/proj/r\xc3\xa9sum\xc3\xa9"), "utf-8\n");
  make_file(path("src/proj/caf\xe9"), "latin-1\n");
  make_dir(path("src/proj/ro"), 0700);
  make_file(path("src/proj/ro/f"), "read only\n", 0444);
  ASSERT_EQ(::chmod(path("src/proj/ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(path("src/proj").c_str(), 0755), 0);

  make_dir(path("long"));
  make_dir(path("long/proj"));
  std::string deep = path("long/proj");
  for (int i = 0; i < 9; ++i) {
    deep += "/" + std::string(30, static_cast<char>('a' + i));
    make_dir(deep);
  }
  make_file(deep + "/end", "deep\n");
  make_file(path("long/proj/") + std::string(150, 'n'), "long\n");

  // A volume label (-V) comes first as a header of its own: a 'V' header, or a
  // global PAX header.
  struct Case {
    std::string format;
    bool long_names;
    bool label = false;
  } cases[] = {{"ustar", false},     {"pax", true},       {"gnu", true},          {"oldgnu", true}, {"v7", false},
               {"pax", true, true}, {"gnu", true, true}, {"oldgnu", true, true}};
  for (const auto& c : cases) {
    for (const std::string tree : {"src", "long"}) {
      if (tree == "long" && !c.long_names) continue;
      const std::string variant = c.format + (c.label ? "-label-" : "-") + tree;
      SCOPED_TRACE(variant);
      std::string tar_path = path(variant + ".tar");
      std::vector<std::string> argv = {tar_binary(), "--format=" + c.format, "-cf", tar_path, "-C", path(tree), "proj"};
      if (c.label) argv.insert(argv.begin() + 1, {"-V", "backup of proj"});
      auto made = tool(argv);
      ASSERT_EQ(made.status, 0) << made.err;
      std::string dest = path("dest-" + variant);
      make_dir(dest);
      auto count = unpack_bytes(read_file(tar_path), dest);
      ASSERT_TRUE(count.has_value()) << count.error().text();
      EXPECT_GT(*count, 3u);
      auto diff = tool({diff_binary(), "-r", path(tree + "/proj"), dest + "/proj"});
      EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
      EXPECT_EQ(snapshot(dest + "/proj"), snapshot(path(tree + "/proj")));
      EXPECT_FALSE(has_staging(dest));
    }
  }
}

TEST_F(ArchiveTest, UnpackCountsEveryEntryAndPlacesOnlyWhatTheArchiveNames) {
  make_dir(path("dest"));
  auto archive = TarBuilder()
                     .dir("./")
                     .dir("./a/", 0750)
                     .file("./a/b", "b\n", 0640)
                     .file("c//d/e", "e\n")  // parents without entries of their own
                     .file("setuid", "s\n", 04755)
                     .add({.name = "v7dir/", .type = '\0', .mode = 0711, .ustar = false})
                     .add({.name = "v7file", .type = '\0', .mode = 0600, .data = "v7\n", .ustar = false})
                     .archive();
  auto count = unpack_bytes(archive, path("dest"));
  ASSERT_TRUE(count.has_value()) << count.error().text();
  EXPECT_EQ(*count, 7u);
  std::map<std::string, std::string> want = {
      {"", "dir 0755"},
      {"a", "dir 0750"},
      {"a/b", "file 0640 b\n"},
      {"c", "dir 0700"},
      {"c/d", "dir 0700"},
      {"c/d/e", "file 0644 e\n"},
      {"setuid", "file 0755 s\n"},  // set-user-ID dropped
      {"v7dir", "dir 0711"},
      {"v7file", "file 0600 v7\n"},
  };
  EXPECT_EQ(snapshot(path("dest")), want);
}

// Entries are opened relative to the directories of the one before; a tree
// deeper than what is held open, and a walk back up and down again, must place
// everything where its name says all the same.
TEST_F(ArchiveTest, DeepTreesAndWalksBackUpArriveWhole) {
  make_dir(path("dest"));
  auto chain = [](int depth) {
    std::string name = "top";
    for (int i = 1; i < depth; ++i) name += "/d";
    return name;
  };
  auto file = [](const std::string& name, const std::string& data) {
    return TarEntry{.name = "long", .data = data, .pax = {{"path", name}}};
  };
  auto archive = TarBuilder()
                     .add(file(chain(100) + "/deepest", "100\n"))
                     .file("top/up", "1\n")
                     .add(file(chain(70) + "/again", "70\n"))
                     .add({.name = "long/", .type = '5', .mode = 0750, .pax = {{"path", chain(70) + "/d/new/"}}})
                     .add(file(chain(70) + "/d/new/f", "71\n"))
                     .file(chain(3) + "/mid", "3\n")
                     .archive();
  auto count = unpack_bytes(archive, path("dest"));
  ASSERT_TRUE(count.has_value()) << count.error().text();
  EXPECT_EQ(*count, 6u);
  EXPECT_EQ(read_file(path("dest/" + chain(100) + "/deepest")), "100\n");
  EXPECT_EQ(read_file(path("dest/top/up")), "1\n");
  EXPECT_EQ(read_file(path("dest/" + chain(70) + "/again")), "70\n");
  EXPECT_EQ(read_file(path("dest/" + chain(70) + "/d/new/f")), "71\n");
  EXPECT_EQ(mode_of(path("dest/" + chain(70) + "/d/new")), 0750u);
  EXPECT_EQ(read_file(path("dest/" + chain(3) + "/mid")), "3\n");
  EXPECT_FALSE(has_staging(path("dest")));
}

// Names are bytes: a PAX name in UTF-8 and a raw name that is no UTF-8 at all
// both arrive exactly as they were sent, whatever the process's locale.
TEST_F(ArchiveTest, NamesArriveByteForByte) {
  make_dir(path("dest"));
  const std::string utf8 = "\xe6\x97\xa5\xe6\x9c\xac-r\xc3\xa9sum\xc3\xa9";
  const std::string raw = "caf\xe9";
  auto archive = TarBuilder()
                     .add({.name = "x", .data = "1", .pax = {{"path", utf8}}})
                     .add({.name = "y", .data = "2", .pax = {{"hdrcharset", "BINARY"}, {"path", raw + "-pax"}}})
                     .file(raw, "3")
                     .archive();
  auto count = unpack_bytes(archive, path("dest"));
  ASSERT_TRUE(count.has_value()) << count.error().text();
  EXPECT_EQ(snapshot(path("dest")), (std::map<std::string, std::string>{{"", "dir 0755"},
                                                                        {utf8, "file 0644 1"},
                                                                        {raw + "-pax", "file 0644 2"},
                                                                        {raw, "file 0644 3"}}));
}

TEST_F(ArchiveTest, DirectoryModesComeLastSoReadOnlyDirectoriesArriveFull) {
  make_dir(path("dest"));
  auto archive = TarBuilder()
                     .dir("ro/", 0555)
                     .dir("ro/inner/", 0500)
                     .file("ro/inner/f", "f\n", 0400)
                     .file("ro/g", "g\n")
                     .dir("locked/", 0000)
                     .dir("locked/in/", 0000)
                     .file("locked/in/f", "f\n")
                     .archive();
  auto count = unpack_bytes(archive, path("dest"));
  ASSERT_TRUE(count.has_value()) << count.error().text();
  EXPECT_EQ(mode_of(path("dest/ro")), 0555u);
  EXPECT_EQ(mode_of(path("dest/ro/inner")), 0500u);
  EXPECT_EQ(read_file(path("dest/ro/inner/f")), "f\n");
  EXPECT_EQ(read_file(path("dest/ro/g")), "g\n");
  EXPECT_FALSE(has_staging(path("dest")));
  // Opened one level at a time, so that a user can look inside as well as root.
  EXPECT_EQ(mode_of(path("dest/locked")), 0000u);
  ASSERT_EQ(::chmod(path("dest/locked").c_str(), 0700), 0);
  EXPECT_EQ(mode_of(path("dest/locked/in")), 0000u);
  ASSERT_EQ(::chmod(path("dest/locked/in").c_str(), 0700), 0);
  EXPECT_EQ(read_file(path("dest/locked/in/f")), "f\n");
}

TEST_F(ArchiveTest, EndsOfArchives) {
  make_dir(path("dest"));
  const std::string one_file = TarBuilder().file("a", "a\n").entries();
  const std::string two_files = TarBuilder().file("a", "a\n").file("b", "b\n").entries();
  struct Case {
    std::string label, bytes;
    std::optional<std::size_t> count;  // none: the failure below
    std::string message;
  } cases[] = {
      {"end blocks alone", std::string(1024, '\0'), 0, ""},
      // What follows the end blocks (a writer's padding to its record size) is not read.
      {"end blocks and more", one_file + std::string(1024, '\0') + std::string(9000, 'x'), 1, ""},
      {"a complete entry without the end blocks", one_file, std::nullopt,
       "invalid archive: the archive ended before its end marker"},
      {"zero bytes", "", std::nullopt, "invalid archive: unrecognized archive format"},
      {"a header cut short", two_files.substr(0, one_file.size() + 300), std::nullopt,
       "invalid archive: truncated tar archive"},
      {"not an archive", std::string(2048, 'x'), std::nullopt, "invalid archive: unrecognized archive format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = unpack_bytes(c.bytes, path("dest"));
    if (c.count) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(*result, *c.count);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.message);
    }
    EXPECT_FALSE(has_staging(path("dest")));
    std::error_code ec;
    fs::remove(path("dest/a"), ec);
  }
}

// A body that fails after part of an archive arrived.
class FailingBody final : public io::Reader {
 public:
  FailingBody(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size()) return fail(err_);
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  Error err_;
  std::size_t pos_ = 0;
};

TEST_F(ArchiveTest, TheBodysOwnFailureIsReturnedUnchanged) {
  make_dir(path("dest"));
  const std::string partial = TarBuilder().dir("proj/").file("proj/a", std::string(5000, 'a')).entries();
  for (std::size_t cut : {std::size_t{0}, std::size_t{512}, partial.size() - 1000}) {
    FailingBody body(partial.substr(0, cut), api::make_error("request timed out", "timeout", 1));
    auto result = unpack(body, path("dest"));
    ASSERT_FALSE(result.has_value()) << cut;
    EXPECT_EQ(result.error().text(), "request timed out");
    const auto* detail = result.error().find<api::Error>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->code, "timeout");
    EXPECT_EQ(snapshot(path("dest")), (std::map<std::string, std::string>{{"", "dir 0755"}}));
  }
}

// A body that hands out at most `piece` bytes a read.
class PiecewiseBody final : public io::Reader {
 public:
  PiecewiseBody(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  Result<std::size_t> read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), piece_, data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    largest_ = std::max(largest_, n);
    return n;
  }

  std::size_t left() const { return data_.size(); }
  std::size_t largest_read() const { return largest_; }

 private:
  std::string_view data_;
  std::size_t piece_;
  std::size_t largest_ = 0;
};

// The headers are read again from what the body delivered, so where the body's
// pieces begin and end must make no difference, however the headers straddle them.
TEST_F(ArchiveTest, TheBodysPiecesMakeNoDifference) {
  const std::string long_comment(200 * 1000, 'c');
  const std::string pax_name = "proj/" + std::string(200, 'p') + "/" + std::string(200, 'q');
  const std::string gnu_name = "proj/" + std::string(150, 'g') + "/" + std::string(150, 'h');
  struct Case {
    std::string label, bytes;
    std::string message;  // empty: unpacks
  } cases[] = {
      {"a tree with long names",
       TarBuilder()
           .dir("proj/")
           .add({.name = "proj/x", .data = "pax\n", .pax = {{"path", pax_name}}})
           .gnu_long_name(gnu_name)
           .file("short", "gnu\n")
           .file("proj/zeros", std::string(3000, '\0'))
           .dir("proj/empty/")
           .archive(),
       ""},
      {"a NUL in a PAX path after a long comment",
       TarBuilder()
           .file("first", "1")
           .add({.name = "x", .data = "x", .pax = {{"comment", long_comment}, {"path", std::string("a\0b", 3)}}})
           .archive(),
       "unsafe archive entry: a\\x00b"},
      {"a sparse entry after a long comment",
       TarBuilder()
           .add({.name = "big", .data = "z", .pax = {{"comment", long_comment}, {"GNU.sparse.size", "9999"}}})
           .archive(),
       "unsafe archive entry: big"},
      {"no end marker", TarBuilder().file("a", std::string(5000, 'a')).dir("d/").entries(),
       "invalid archive: the archive ended before its end marker"},
  };
  int round = 0;
  for (const auto& c : cases) {
    std::optional<std::map<std::string, std::string>> first;
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{511}, std::size_t{512}, std::size_t{513},
                              std::size_t{1500}, std::size_t{4096}, std::size_t{65536}}) {
      SCOPED_TRACE(c.label + ", pieces of " + std::to_string(piece));
      std::string dest = path("dest" + std::to_string(round++));
      make_dir(dest);
      PiecewiseBody body(c.bytes, piece);
      auto result = unpack(body, dest);
      if (c.message.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(*result, 5u);
        auto tree = snapshot(dest);
        if (!first) first = tree;
        EXPECT_EQ(tree, *first);
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.message);
        EXPECT_EQ(snapshot(dest), (std::map<std::string, std::string>{{"", "dir 0755"}}));
      }
    }
  }
  EXPECT_EQ(read_file(path("dest0/" + pax_name)), "pax\n");
  EXPECT_EQ(read_file(path("dest0/" + gnu_name)), "gnu\n");
  EXPECT_EQ(read_file(path("dest0/proj/zeros")), std::string(3000, '\0'));
}

// A PAX 1.0 sparse entry whose map, read with its headers, lists `regions` empty
// regions: the headers then take 1536 bytes, and the map its lines padded to a
// whole block.
std::string sparse_map_archive(std::size_t regions) {
  std::string map = std::to_string(regions) + "\n";
  map.reserve(map.size() + 4 * regions + 512);
  for (std::size_t i = 0; i < regions; ++i) map += "0\n0\n";
  map.resize((map.size() + 511) / 512 * 512, '\0');
  return TarBuilder()
      .add({.name = "GNUSparseFile.0/big",
            .data = map + "z",
            .pax = {{"GNU.sparse.major", "1"},
                    {"GNU.sparse.minor", "0"},
                    {"GNU.sparse.name", "big"},
                    {"GNU.sparse.realsize", "1"}}})
      .file("after", std::string(1 << 20, 'a'))
      .archive();
}

// Headers are kept only up to a limit while they are read; an entry whose
// headers run on past it is refused rather than taken unchecked, and the
// reading stops at the limit: libarchive holds a node for each region of a
// sparse map until it returns the entry.
TEST_F(ArchiveTest, HeadersPastTheLimitAreRefusedAtTheLimit) {
  constexpr std::size_t kLimit = 4 << 20;
  make_dir(path("dest"));
  TarBuilder five;
  // Five PAX headers of one record each, just under libarchive's own limit for one.
  const std::string record = "1000017 comment=" + std::string(1000 * 1000, 'c') + "\n";
  ASSERT_EQ(record.size(), 1000017u);
  for (int i = 0; i < 5; ++i) five.add({.name = "PaxHeaders/x", .type = 'x', .data = record});
  five.file("x", "x");
  const std::string too_long = "invalid archive: the headers of one entry exceed 4 MiB";
  struct Case {
    std::string label, bytes, message;
  } cases[] = {
      {"five PAX headers of 1 MB", five.archive(), too_long},
      // 1536 + "1048190\n" + 1048190 * "0\n0\n" is the limit exactly.
      {"a sparse map that ends at the limit", sparse_map_archive(1048190), "unsafe archive entry: big"},
      {"a sparse map that ends a block past the limit", sparse_map_archive(1048190 + 128), too_long},
      {"a sparse map of 16 MB", sparse_map_archive(4 << 20), too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PiecewiseBody body(c.bytes, c.bytes.size());
    auto result = unpack(body, path("dest"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.message);
    EXPECT_LE(c.bytes.size() - body.left(), kLimit + body.largest_read());
    EXPECT_EQ(snapshot(path("dest")), (std::map<std::string, std::string>{{"", "dir 0755"}}));
  }
}

TEST_F(ArchiveTest, HostileArchivesAreRefusedAndChangeNothing) {
  make_dir(path("outside"));
  make_file(path("outside/keep"), "keep\n");
  make_dir(path("dest"));
  make_file(path("dest/existing"), "mine\n");
  const auto before = snapshot(tmp.path());
  for (const auto& h : testing::hostile_archives(path("outside"))) {
    SCOPED_TRACE(h.label);
    auto result = unpack_bytes(h.bytes, path("dest"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), h.message);
    EXPECT_EQ(snapshot(tmp.path()), before);
  }
}

TEST_F(ArchiveTest, NamesAlreadyInTheDestinationAreNeverReplaced) {
  make_dir(path("outside"));
  auto archive =
      TarBuilder().file("aaa", "new\n").dir("proj/").file("proj/a", "new\n").file("zzz", "new\n").archive();
  struct Case {
    std::string label;
    std::function<void(const std::string&)> occupy;
  } cases[] = {
      {"a file", [](const std::string& p) { make_file(p, "old\n"); }},
      {"a directory", [](const std::string& p) { make_dir(p); }},
      {"a dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); }},
      {"a link out of the destination",
       [this](const std::string& p) { ASSERT_EQ(::symlink(path("outside").c_str(), p.c_str()), 0); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string dest = path("dest" + std::to_string(i++));
    make_dir(dest);
    c.occupy(dest + "/proj");
    const auto before = snapshot(tmp.path());
    auto result = unpack_bytes(archive, dest);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "destination already contains proj");
    EXPECT_EQ(snapshot(tmp.path()), before) << "aaa must not move before zzz and proj were checked";
  }
}

TEST_F(ArchiveTest, ANameLongerThanAPathIsRefused) {
  make_dir(path("dest"));
  std::string name;
  while (name.size() < PATH_MAX) name += "d/";
  name += "f";
  auto result = unpack_bytes(TarBuilder().add({.name = "x", .data = "x", .pax = {{"path", name}}}).archive(),
                             path("dest"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "create " + name + ": file name too long");
  EXPECT_EQ(snapshot(path("dest")), (std::map<std::string, std::string>{{"", "dir 0755"}}));
}

TEST_F(ArchiveTest, PackThenUnpackIsTheSameTree) {
  make_dir(path("src"));
  make_dir(path("src/proj"), 0750);
  make_dir(path("src/proj/empty"), 0700);
  make_file(path("src/proj/a.txt"), "hello\n", 0600);
  make_file(path("src/proj/bin\xff"), std::string(300000, '\x01'), 0755);
  make_dir(path("dest"));
  auto stream = pack(Context::background(), path("src/proj"));
  ASSERT_TRUE(stream.has_value());
  auto count = unpack(**stream, path("dest"));
  ASSERT_TRUE(count.has_value()) << count.error().text();
  EXPECT_EQ(*count, 4u);
  EXPECT_EQ(snapshot(path("dest/proj")), snapshot(path("src/proj")));
}

// Files are read straight into the stream's 1 MiB blocks and lent from there
// to the sender: sizes on every side of a block's and a tar block's edge come
// out as they went in, taken the way the sender takes them.
TEST_F(ArchiveTest, FilesOnEveryEdgeOfTheStreamsBlocksArriveWhole) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::size_t sizes[] = {0, 1, 511, 512, 513, kMiB - 513, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 7, 5 * kMiB + 12345};
  make_dir(path("src"));
  make_dir(path("src/edges"));
  std::mt19937 random(7);
  std::map<std::string, std::string> wrote;
  for (std::size_t size : sizes) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    std::string name = "f" + std::to_string(size);
    make_file(path("src/edges/" + name), data);
    wrote[name] = std::move(data);
  }
  auto stream = pack(Context::background(), path("src/edges"));
  ASSERT_TRUE(stream.has_value());
  std::string archive;
  for (;;) {
    auto lent = (*stream)->lend(kMiB);
    ASSERT_TRUE(lent.has_value()) << lent.error().text();
    if (lent->empty()) break;
    archive.append(lent->data(), lent->size());
  }
  make_file(path("edges.tar"), archive);
  make_dir(path("out"));
  auto extracted = tool({tar_binary(), "-xf", path("edges.tar"), "-C", path("out")});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  for (const auto& [name, data] : wrote) {
    EXPECT_TRUE(read_file(path("out/edges/" + name)) == data) << name << " differs";
  }
}

// ---- as a user without privileges ----
//
// Root may write into a 0555 directory and remove a 0000 one, which hides the
// faults these cases are about; under root the body runs again in a child with
// uid 65534.

constexpr const char* kUserDirVariable = "VORN_ARCHIVE_USER_DIR";

void unprivileged_cases(const std::string& base) {
  std::string dest = base + "/dest";
  make_dir(dest);
  auto ro = TarBuilder()
                .dir("ro/", 0555)
                .dir("ro/sub/", 0555)
                .file("ro/sub/f", "f\n", 0444)
                .file("ro/g", "g\n")
                .file("top", "t\n", 0400)
                .archive();
  auto count = unpack_bytes(ro, dest);
  ASSERT_TRUE(count.has_value()) << count.error().text();
  EXPECT_EQ(*count, 5u);
  EXPECT_EQ(mode_of(dest + "/ro"), 0555u);
  EXPECT_EQ(mode_of(dest + "/ro/sub"), 0555u);
  EXPECT_EQ(read_file(dest + "/ro/sub/f"), "f\n");
  EXPECT_EQ(read_file(dest + "/ro/g"), "g\n");
  EXPECT_EQ(mode_of(dest + "/top"), 0400u);

  // The last name conflicts, after the nested modes were set: the staging
  // directory holds 0555 and 0000 directories when it is removed.
  auto locked = TarBuilder()
                    .dir("new/", 0555)
                    .dir("new/ro/", 0555)
                    .file("new/ro/f", "f\n")
                    .dir("new/locked/", 0000)
                    .dir("new/locked/in/", 0000)
                    .file("new/locked/in/f", "f\n")
                    .file("ro", "conflict\n")
                    .archive();
  const auto before = snapshot(dest);
  auto failed = unpack_bytes(locked, dest);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "destination already contains ro");
  EXPECT_EQ(snapshot(dest), before);
  EXPECT_FALSE(has_staging(dest));

  ASSERT_EQ(::chmod((dest + "/ro/sub").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dest + "/ro").c_str(), 0755), 0);
}

TEST(ArchiveAsUser, ReadOnlyDirectoriesArriveAndStagingIsRemoved) {
  if (const char* dir = std::getenv(kUserDirVariable)) {
    unprivileged_cases(dir);
    return;
  }
  if (::geteuid() == 0) GTEST_SKIP() << "runs as a user through ArchiveAsRoot";
  testing::TempDir tmp;
  unprivileged_cases(tmp.path());
}

// A directory of the unprivileged user's own, below the system's temporary
// directory: the test tree may lie below a directory only root can enter (a
// checkout in root's home), and the child must reach this one all the same.
class UserDir {
 public:
  explicit UserDir(uid_t uid) {
    std::string tmpl = std::string(P_tmpdir) + "/vorn-archive-user-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    path_ = tmpl;
    if (::chown(path_.c_str(), uid, uid) != 0) path_.clear();
  }
  ~UserDir() {
    if (path_.empty()) return;
    open_up(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  UserDir(const UserDir&) = delete;
  UserDir& operator=(const UserDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ArchiveAsRoot, TheUserCasesRunInAChildWithoutPrivileges) {
  if (::geteuid() != 0) GTEST_SKIP() << "ArchiveAsUser runs them directly";
  UserDir user(65534);
  ASSERT_FALSE(user.path().empty()) << "no directory for the user below " << P_tmpdir;
  const std::string& dir = user.path();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  const char* search = std::getenv("PATH");
  auto child = testing::run_process(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
       "--gtest_filter=ArchiveAsUser.*"},
      {.env = {{kUserDirVariable, dir}, {"PATH", search != nullptr ? search : "/usr/bin:/bin"}}});
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_THAT(child.out, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace vorn::command
