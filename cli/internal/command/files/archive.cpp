#include "internal/command/files/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/output/output.hpp"

namespace vorn::command {

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;
// The most of a file read in one go, straight into the stream's block.
constexpr std::size_t kFileRead = 1024 * 1024;

// libarchive's messages start with a capital; the system's own do not.
std::string archive_text(struct archive* a, std::string_view fallback) {
  const char* text = a != nullptr ? archive_error_string(a) : nullptr;
  std::string out = text != nullptr && *text != '\0' ? text : std::string(fallback);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

std::string with_errno(std::string_view what, std::string_view path, int err) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += io::errno_text(err);
  return text;
}

// A descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// vorn runs in the C locale, where libarchive refuses or mangles every name that
// is not ASCII. Its conversions follow the thread's locale, so each use of it runs
// under C.UTF-8: UTF-8 names pass as they are, and any other name travels as the
// bytes it is.
class Utf8Locale {
 public:
  Utf8Locale() {
    static const locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8);
  }
  ~Utf8Locale() {
    if (previous_ != static_cast<locale_t>(nullptr)) ::uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

Status write_all(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(with_errno("write", name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// ---- pack ----

// Absolute and lexically clean, without a trailing "/": "proj/" and "./proj" are
// both named proj in the archive.
Result<std::string> absolute_path(std::string_view path) {
  std::string joined;
  if (!path.empty() && path.front() == '/') {
    joined = path;
  } else {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return fail("getcwd: " + io::errno_text(errno));
    joined = cwd;
    std::free(cwd);
    joined += '/';
    joined += path;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string clean;
  for (auto part : parts) {
    clean += '/';
    clean += part;
  }
  if (clean.empty()) clean = "/";
  return clean;
}

std::time_t rounded_seconds(const struct timespec& t) { return t.tv_sec + (t.tv_nsec >= 500'000'000 ? 1 : 0); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What the three refusals of a local path are: the user's to fix, exit status 2.
Error invalid_local_path(std::string message) {
  return output::make_error(std::move(message), output::code::kInvalidArguments, 2);
}

Error changed_while_uploading(const std::string& path) {
  return Error("file changed while being uploaded: " + path);
}

// A tar writer on a stream. Unless finish() is called, the archive never gets its
// end-of-archive blocks: a stream cut short by a failure must not look complete
// to a reader that ignores how the stream itself ended.
//
// libarchive blocks nothing here: it hands each header and each piece of data
// on as it comes, so a file's bytes, read into room lent by the stream, reach
// the stream where they already lie.
class TarWriter {
 public:
  explicit TarWriter(io::PipeWriter& out) : out_(out), a_(archive_write_new()), entry_(archive_entry_new()) {}
  ~TarWriter() {
    if (entry_ != nullptr) archive_entry_free(entry_);
    if (a_ != nullptr) {
      // Closed with the output refused rather than marked failed: libarchive
      // frees its output buffer only when closing, and skips closing for an
      // archive in the failed state (which a failed write also causes).
      abandoned_ = !finished_;
      archive_write_close(a_);
      archive_write_free(a_);
    }
  }
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  Status open() {
    if (a_ == nullptr || entry_ == nullptr) return fail("pack: out of memory");
    if (archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_, 0) != ARCHIVE_OK) {
      return fail(failure("pack"));
    }
    if (archive_write_open(a_, this, nullptr, &TarWriter::write_cb, nullptr) != ARCHIVE_OK) {
      return fail(failure("pack"));
    }
    return ok();
  }

  // The header of a regular file (with its size) or a directory (size 0).
  Status header(const std::string& name, const struct stat& st, const std::string& path) {
    archive_entry_clear(entry_);
    archive_entry_copy_pathname(entry_, name.c_str());
    bool dir = S_ISDIR(st.st_mode);
    archive_entry_set_filetype(entry_, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry_, st.st_mode & 0777);
    archive_entry_set_size(entry_, dir ? 0 : st.st_size);
    archive_entry_set_mtime(entry_, rounded_seconds(st.st_mtim), 0);
    archive_entry_set_uid(entry_, 0);
    archive_entry_set_gid(entry_, 0);
    // A warning is a name that is not UTF-8: it goes out as its bytes, marked so.
    if (archive_write_header(a_, entry_) < ARCHIVE_WARN) return fail(failure("write header of " + path));
    return ok();
  }

  // Room in the stream for up to `max` bytes of a file's data, to read the
  // file into and then give to data().
  Result<std::span<char>> room(std::size_t max) {
    auto r = out_.reserve(max);
    if (!r) {
      sink_error_ = r.error();
      return fail(r.error());
    }
    room_ = *r;
    return r;
  }

  Status data(std::string_view bytes, const std::string& path) {
    la_ssize_t n = archive_write_data(a_, bytes.data(), bytes.size());
    if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) return fail(failure("write " + path));
    return ok();
  }

  Status finish() {
    finished_ = true;
    if (archive_write_close(a_) != ARCHIVE_OK) return fail(failure("pack"));
    return ok();
  }

 private:
  static la_ssize_t write_cb(struct archive* a, void* client, const void* buf, size_t size) {
    auto* self = static_cast<TarWriter*>(client);
    if (self->abandoned_) {
      archive_set_error(a, ECANCELED, "abandoned");
      return -1;
    }
    const char* bytes = static_cast<const char*>(buf);
    if (!self->room_.empty()) {
      // Anything but the bytes just read into the room would be written over
      // them; the stream refuses that, so a change in how libarchive passes
      // data on fails the upload rather than corrupting it.
      if (bytes == self->room_.data() && size <= self->room_.size()) {
        self->room_ = {};
        self->out_.commit(size);
        return static_cast<la_ssize_t>(size);
      }
    }
    auto written = self->out_.write(std::string_view(bytes, size));
    if (!written) {
      self->sink_error_ = written.error();
      archive_set_error(a, EIO, "%s", written.error().text().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(size);
  }

  // The stream's own error when it was the stream that failed.
  Error failure(const std::string& what) const {
    if (sink_error_) return *sink_error_;
    return Error(what + ": " + archive_text(a_, "archive error"));
  }

  io::PipeWriter& out_;
  std::span<char> room_;
  struct archive* a_;
  struct archive_entry* entry_;
  std::optional<Error> sink_error_;
  bool finished_ = false;
  bool abandoned_ = false;
};

class Walker {
 public:
  Walker(TarWriter& tar, const PackSeams& seams, std::string base)
      : tar_(tar), seams_(seams), base_(std::move(base)) {}

  // The root first, then depth-first with each directory's names in byte order,
  // each directory before its contents; nothing is followed, the root included.
  // Names are looked up from the root's directory, as tar -C does, rather than
  // from / for every file.
  Status walk(const std::string& root_name) {
    base_fd_ = Fd(::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base_fd_) return fail(with_errno("open", base_, errno));
    std::vector<Entry> stack{{root_name, DT_UNKNOWN}};
    std::vector<Entry> children;
    while (!stack.empty()) {
      Entry entry = std::move(stack.back());
      stack.pop_back();
      const std::string& rel = entry.name;
      std::string path = full(rel);
      // A name its directory lists as a regular file is opened without a look
      // first: the open refuses a link and waits on nothing, and what it
      // opened is checked to be a regular file, which is all the look would
      // have told, as racy as a look would be.
      if (entry.type == DT_REG) {
        if (auto st = file(rel, path, nullptr); !st) return st;
        continue;
      }
      struct stat lst;
      if (::fstatat(base_fd_.get(), rel.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(with_errno("lstat", path, errno));
      }
      if (S_ISREG(lst.st_mode)) {
        if (auto st = file(rel, path, &lst); !st) return st;
      } else if (S_ISDIR(lst.st_mode)) {
        children.clear();
        if (auto st = directory(rel, path, lst, children); !st) return st;
        std::sort(children.begin(), children.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
          stack.push_back({rel + "/" + it->name, it->type});
        }
      } else {
        return fail("unsupported file type: " + path);
      }
    }
    return ok();
  }

 private:
  struct Entry {
    std::string name;
    unsigned char type;  // as the directory listed it
  };

  std::string full(const std::string& rel) const { return base_ == "/" ? "/" + rel : base_ + "/" + rel; }

  // The header comes from the opened descriptor, checked to be a regular file
  // and, when the walk looked at it first (`lst`), that file; exactly its size is copied, and a file that ended early, grew, or
  // changed size or time meanwhile fails the stream instead of going out padded
  // or cut.
  Status file(const std::string& rel, const std::string& path, const struct stat* lst) {
    Fd fd(::openat(base_fd_.get(), rel.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP) return fail(changed_while_uploading(path));
      return fail(with_errno("open", path, errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(with_errno("stat", path, errno));
    if (!S_ISREG(st.st_mode) || (lst != nullptr && !same_file(st, *lst))) return fail(changed_while_uploading(path));
    if (auto h = tar_.header(rel, st, path); !h) return h;
    if (seams_.before_copy) seams_.before_copy(path);

    // The last read asks for one byte more than is left: a file that grew
    // shows in it, and one that ended where it should ends that read short,
    // which on a regular file is its end, so it needs no read of its own.
    off_t left = st.st_size;
    bool at_end = false;
    while (left > 0) {
      auto room = tar_.room(static_cast<std::size_t>(std::min<off_t>(left + 1, static_cast<off_t>(kFileRead))));
      if (!room) return fail(room.error());
      ssize_t n = ::read(fd.get(), room->data(), room->size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(with_errno("read", path, errno));
      }
      if (n == 0 || n > left) return fail(changed_while_uploading(path));
      if (auto w = tar_.data(std::string_view(room->data(), static_cast<std::size_t>(n)), path); !w) return w;
      left -= n;
      at_end = left == 0 && static_cast<std::size_t>(n) < room->size();
    }
    while (!at_end) {
      char probe;
      ssize_t n = ::read(fd.get(), &probe, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(with_errno("read", path, errno));
      if (n > 0) return fail(changed_while_uploading(path));
      break;
    }
    struct stat after;
    if (::fstat(fd.get(), &after) != 0) return fail(with_errno("stat", path, errno));
    if (after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
      return fail(changed_while_uploading(path));
    }
    if (::close(fd.release()) != 0) return fail(with_errno("close", path, errno));
    return ok();
  }

  Status directory(const std::string& rel, const std::string& path, const struct stat& lst,
                   std::vector<Entry>& names) {
    Fd fd(::openat(base_fd_.get(), rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP || errno == ENOTDIR) return fail(changed_while_uploading(path));
      return fail(with_errno("open", path, errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail(with_errno("stat", path, errno));
    if (!S_ISDIR(st.st_mode) || !same_file(st, lst)) return fail(changed_while_uploading(path));
    if (auto h = tar_.header(rel + "/", st, path); !h) return h;

    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return fail(with_errno("open", path, errno));
    fd.release();
    for (;;) {
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) break;
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      names.push_back({std::string(name), de->d_type});
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return fail(with_errno("read directory", path, err));
    return ok();
  }

  TarWriter& tar_;
  const PackSeams& seams_;
  std::string base_;
  Fd base_fd_;
};

void produce(io::PipeWriter& out, const std::string& root, const PackSeams& seams) {
  auto slash = root.rfind('/');
  std::string base = slash == 0 ? "/" : root.substr(0, slash);
  std::string name = root.substr(slash + 1);
  Status result = [&]() -> Status {
    try {
      Utf8Locale locale;
      TarWriter tar(out);
      if (auto st = tar.open(); !st) return st;
      Walker walker(tar, seams, base);
      if (auto st = walker.walk(name); !st) return st;
      return tar.finish();
    } catch (const std::exception& e) {
      return fail(std::string("pack: ") + e.what());
    }
  }();
  if (result) {
    out.close();
  } else {
    out.close(result.error());
  }
}

// ---- unpack ----

constexpr std::size_t kBlock = 512;
// How much of one entry's headers (PAX records, long names) is kept to be read
// again; libarchive itself refuses a single special header over 1 MiB.
constexpr std::size_t kHeaderKeep = 4 * 1024 * 1024;

std::string headers_too_long() {
  return "invalid archive: the headers of one entry exceed " + std::to_string(kHeaderKeep >> 20) + " MiB";
}

// What feeds libarchive. The stream's own failure is kept, so a timed-out or
// interrupted body reaches the caller as it was, not as libarchive's text.
//
// It also keeps the bytes that libarchive consumes as an entry's headers, to be
// read again here: libarchive cuts a PAX name at its first NUL, reads an entry
// stored sparse as a plain file, and ends an archive that stops between two
// entries as if it were complete, and none of that shows in what it returns.
// Before a piece of the stream is replaced by the next, whatever of it may still
// be part of a header is copied aside: everything from the mark while a header
// is read, and otherwise only what libarchive has not consumed yet (the start of
// a header it could not read whole from this piece). Between headers that is
// nothing, so file data is never copied.
class Source {
 public:
  explicit Source(io::Reader& in) : in_(in) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void attach(struct archive* a) { a_ = a; }
  const std::optional<Error>& error() const { return error_; }

  // The next header starts at what libarchive has consumed so far.
  void mark() {
    mark_ = consumed();
    marked_ = true;
    drop_before(mark_);
  }
  void unmark() { marked_ = false; }

  // What libarchive consumed since the mark: `whole` is false when part of it
  // went beyond what is kept, and then the bytes are only its start.
  struct Consumed {
    std::string_view bytes;
    bool whole;
  };
  Consumed since_mark() {
    const std::uint64_t to = consumed();
    const std::uint64_t from = std::min(mark_, to);
    if (from >= chunk_start_) {
      return {std::string_view(buf_.data() + (from - chunk_start_), to - from), true};
    }
    const std::uint64_t kept_end = kept_start_ + kept_.size();
    if (kept_.empty() || kept_start_ > from) return {{}, false};
    std::string_view kept = std::string_view(kept_).substr(from - kept_start_);
    if (to <= kept_end) return {kept.substr(0, to - from), true};
    if (kept_end != chunk_start_) return {kept, false};
    joined_.assign(kept);
    joined_.append(buf_.data(), to - chunk_start_);
    return {joined_, true};
  }

  static la_ssize_t read_cb(struct archive* a, void* client, const void** out) {
    auto* self = static_cast<Source*>(client);
    self->keep_chunk();
    // libarchive holds what it has read of an entry's headers (a sparse map, one
    // node per region) until it returns the entry, so their size is bounded here,
    // before it asks for more, rather than after.
    if (self->marked_ && self->chunk_start_ - std::min(self->mark_, self->chunk_start_) > kHeaderKeep) {
      self->error_ = Error(headers_too_long());
      archive_set_error(a, EFBIG, "%s", self->error_->text().c_str());
      return -1;
    }
    Result<std::size_t> n = fail("read failed");
    try {
      n = self->in_.read(self->buf_);
    } catch (const std::exception& e) {
      n = fail(std::string("read: ") + e.what());
    }
    if (!n) {
      self->error_ = n.error();
      archive_set_error(a, EIO, "%s", n.error().text().c_str());
      return -1;
    }
    self->chunk_len_ = *n;
    *out = self->buf_.data();
    return static_cast<la_ssize_t>(*n);
  }

 private:
  // Bytes libarchive has consumed from the stream, not counting any it read
  // ahead. Never needed before the archive is open: the first mark is at 0.
  std::uint64_t consumed() const {
    la_int64_t n = a_ != nullptr ? archive_filter_bytes(a_, -1) : 0;
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }

  void drop_before(std::uint64_t from) {
    if (from >= kept_start_ + kept_.size()) {
      kept_.clear();
      kept_start_ = from;
    } else if (from > kept_start_) {
      kept_.erase(0, from - kept_start_);
      kept_start_ = from;
    }
  }

  // The piece handed out last is about to be replaced.
  void keep_chunk() {
    const std::uint64_t end = chunk_start_ + chunk_len_;
    const std::uint64_t from = marked_ ? mark_ : consumed();
    drop_before(from);
    const std::uint64_t begin = std::max(from, chunk_start_);
    // What is kept must run on without a gap; once the limit cut it, nothing more.
    bool contiguous = kept_.empty() || kept_start_ + kept_.size() == chunk_start_;
    if (begin < end && contiguous) {
      if (kept_.empty()) kept_start_ = begin;
      std::size_t want = static_cast<std::size_t>(end - begin);
      std::size_t room = kHeaderKeep - std::min(kept_.size(), kHeaderKeep);
      kept_.append(buf_.data() + (begin - chunk_start_), std::min(want, room));
    }
    chunk_start_ = end;
    chunk_len_ = 0;
  }

  io::Reader& in_;
  struct archive* a_ = nullptr;
  std::vector<char> buf_ = std::vector<char>(kCopyChunk);
  std::optional<Error> error_;
  std::uint64_t chunk_start_ = 0;  // stream offset of buf_[0]
  std::size_t chunk_len_ = 0;
  std::string kept_;  // the stream from kept_start_ on, up to chunk_start_ unless cut
  std::uint64_t kept_start_ = 0;
  std::string joined_;
  // The first header starts at the first byte.
  bool marked_ = true;
  std::uint64_t mark_ = 0;
};

// What an entry's own header blocks say that libarchive does not pass on.
struct HeaderFacts {
  bool last = false;         // the entry's own header was the last block of those read
  bool sparse = false;       // stored sparse: type 'S' or any GNU.sparse.* PAX record
  bool nul_in_name = false;  // a PAX path or linkpath, or a GNU long name, holding a NUL
  std::optional<std::string> path;       // the PAX path, byte for byte
  std::optional<std::string> long_name;  // the GNU long name, without its closing NUL
  std::uint64_t size = 0;                // the size field of the entry's own header
};

// A numeric header field as libarchive reads it: octal digits after optional
// spaces or tabs (a NUL first is zero), or GNU's base-256 form when the top bit
// of the first byte is set. Saturates instead of wrapping.
std::uint64_t header_number(std::string_view field) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    for (std::size_t i = 0; i < field.size(); ++i) {
      unsigned byte = static_cast<unsigned char>(field[i]);
      if (i == 0) byte &= 0x7F;
      if (value > (kMax >> 8)) return kMax;
      value = (value << 8) | byte;
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (kMax >> 3)) return kMax;
    value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
  }
  return value;
}

// PAX records, "<length> <key>=<value>\n" each; a malformed one ends the reading,
// as it ends libarchive's.
void read_pax_records(std::string_view data, HeaderFacts& facts) {
  while (!data.empty()) {
    std::size_t digits = 0, length = 0;
    while (digits < data.size() && data[digits] >= '0' && data[digits] <= '9' && length <= data.size()) {
      length = length * 10 + static_cast<std::size_t>(data[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits >= data.size() || data[digits] != ' ' || length < digits + 2 || length > data.size() ||
        data[length - 1] != '\n') {
      return;
    }
    std::string_view record = data.substr(digits + 1, length - digits - 2);
    data.remove_prefix(length);
    auto eq = record.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    if (key.starts_with("GNU.sparse.")) {
      facts.sparse = true;
    } else if (key == "path" || key == "linkpath") {
      if (value.find('\0') != std::string_view::npos) facts.nul_in_name = true;
      if (key == "path") facts.path = std::string(value);
    }
  }
}

// A GNU long name or link name: libarchive stops at its first NUL, and one ends
// it when the writer added it.
void read_long_name(char type, std::string_view data, HeaderFacts& facts) {
  if (!data.empty() && data.back() == '\0') data.remove_suffix(1);
  if (data.find('\0') != std::string_view::npos) facts.nul_in_name = true;
  if (type == 'L') facts.long_name = std::string(data);
}

// Walks the blocks libarchive consumed for one entry, framed as it frames them:
// the extension headers that precede it (PAX, GNU long names and the like), each
// with its data (a volume header has none, whatever its size field says), and
// then the entry's own header. What follows that (a sparse map) is not looked at.
HeaderFacts header_facts(std::string_view bytes) {
  static constexpr std::string_view kExtensions = "xXgLKAV";
  HeaderFacts facts;
  while (bytes.size() >= kBlock) {
    const char type = bytes[156];
    if (kExtensions.find(type) == std::string_view::npos) {
      facts.last = bytes.size() == kBlock;
      facts.sparse = facts.sparse || type == 'S';
      facts.size = header_number(bytes.substr(124, 12));
      return facts;
    }
    std::uint64_t size = type == 'V' ? 0 : header_number(bytes.substr(124, 12));
    bytes.remove_prefix(kBlock);
    if (size > bytes.size()) break;
    std::string_view data = bytes.substr(0, static_cast<std::size_t>(size));
    if (type == 'x' || type == 'X') read_pax_records(data, facts);
    if (type == 'L' || type == 'K') read_long_name(type, data, facts);
    std::size_t padded = static_cast<std::size_t>((size + kBlock - 1) / kBlock * kBlock);
    bytes.remove_prefix(std::min(padded, bytes.size()));
  }
  return facts;
}

class TarReader {
 public:
  explicit TarReader(Source& src) : src_(src), a_(archive_read_new()) {}
  ~TarReader() {
    if (a_ != nullptr) archive_read_free(a_);
  }
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  Status open() {
    if (a_ == nullptr) return fail("unpack: out of memory");
    src_.attach(a_);
    // Tar alone and no filter: some decompression filters run external programs.
    if (archive_read_support_format_tar(a_) != ARCHIVE_OK) return fail(failure());
    if (archive_read_open(a_, &src_, nullptr, &Source::read_cb, nullptr) != ARCHIVE_OK) return fail(failure());
    return ok();
  }

  struct Entry {
    struct archive_entry* entry;  // none at the end of the archive
    HeaderFacts facts;
  };

  // The next entry, or none after the end-of-archive marker. A stream that ends
  // without the marker (two zero blocks where the next header would be) was cut
  // short, wherever the cut fell.
  Result<Entry> next() {
    if (started_ && archive_read_data_skip(a_) != ARCHIVE_OK) return fail(failure());
    started_ = true;
    src_.mark();
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a_, &entry);
    auto consumed = src_.since_mark();
    src_.unmark();
    if (r == ARCHIVE_EOF) {
      bool marker = consumed.whole && consumed.bytes.size() == 2 * kBlock &&
                    consumed.bytes.find_first_not_of('\0') == std::string_view::npos;
      if (!marker) return fail("invalid archive: the archive ended before its end marker");
      return Entry{nullptr, {}};
    }
    // A warning is a name in a character set other than UTF-8, kept as its bytes.
    // Anything else is a failure, a header libarchive could not read (and would
    // skip if asked again) included.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(failure());
    if (!consumed.whole || consumed.bytes.size() > kHeaderKeep) return fail(headers_too_long());
    HeaderFacts facts = header_facts(consumed.bytes);
    // Only a sparse entry (refused later) has blocks after its own header. Any
    // other ending means the blocks were framed here other than libarchive framed
    // them, and what was checked is not what it read.
    bool sparse = facts.sparse || archive_entry_sparse_count(entry) > 0;
    if (!sparse && !facts.last) return fail("invalid archive: an entry's headers are malformed");
    return Entry{entry, std::move(facts)};
  }

  // The current entry's next piece of data, as libarchive holds it; empty at its
  // end. `offset` is where the piece belongs in the file.
  struct Block {
    std::string_view bytes;
    std::int64_t offset;
  };
  Result<std::optional<Block>> data() {
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a_, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return std::optional<Block>();
    if (r != ARCHIVE_OK) return fail(failure());
    return std::optional<Block>(Block{std::string_view(static_cast<const char*>(buf), size), offset});
  }

 private:
  Error failure() const {
    if (src_.error()) return *src_.error();
    return Error("invalid archive: " + archive_text(a_, "unreadable"));
  }

  Source& src_;
  struct archive* a_;
  bool started_ = false;
};

struct ArchivedDirectory {
  std::string name;  // cleaned, relative to the staging directory
  mode_t mode;
};

// The elements of a safe name, without empty and "." elements.
std::vector<std::string> elements(std::string_view name) {
  std::vector<std::string> out;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    out.emplace_back(part);
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// The directories from the staging directory down to the one the last entry
// went into, each held open: an archive lists a directory's files together, so
// the next entry is usually opened relative to the directory already held, with
// no walk from the top. Each missing directory is made with mode 0700, one
// element at a time and never through a link.
class DirectoryPath {
 public:
  explicit DirectoryPath(int root) : root_(root) {}

  // The directory made of the first `count` elements; borrowed until the next call.
  Result<int> open(const std::vector<std::string>& parts, std::size_t count, const std::string& name) {
    std::size_t common = 0;
    while (common < held_.size() && common < count && held_[common].name == parts[common]) ++common;
    while (held_.size() > common) held_.pop_back();
    deep_.reset();
    int current = held_.empty() ? root_ : held_.back().fd.get();
    for (std::size_t i = held_.size(); i < count; ++i) {
      auto next = enter(current, parts[i], name);
      if (!next) {
        failed_at_ = i;
        return fail(next.error());
      }
      // So deep a tree holds only its top open; the rest is walked each time.
      if (held_.size() < kHeld) {
        held_.push_back({parts[i], std::move(*next)});
        current = held_.back().fd.get();
      } else {
        deep_ = std::move(*next);
        current = deep_.get();
      }
    }
    return current;
  }

  // After a failed open: the element that could not be entered, and why.
  std::size_t failed_at() const { return failed_at_; }
  int failed_errno() const { return failed_errno_; }

 private:
  static constexpr std::size_t kHeld = 64;

  Result<Fd> enter(int parent, const std::string& part, const std::string& name) {
    bool made = ::mkdirat(parent, part.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return fail(failure("create", name));
    Fd next(::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(failure("create", name));
    // The creation mask must not take away what the rest of the extraction needs.
    if (made && ::fchmod(next.get(), 0700) != 0) return fail(failure("chmod", name));
    return next;
  }

  Error failure(std::string_view what, const std::string& name) {
    failed_errno_ = errno;
    return Error(with_errno(what, name, failed_errno_));
  }

  struct Level {
    std::string name;
    Fd fd;
  };
  int root_;
  std::vector<Level> held_;
  Fd deep_;
  std::size_t failed_at_ = 0;
  int failed_errno_ = 0;
};

// The entry's name as the archive gave it, for a refusal: libarchive's name
// stops at a NUL, so a PAX path or GNU long name that it cut there is shown
// whole. One that libarchive did not use (another header named the entry) is not.
const std::string& given_name(const HeaderFacts& facts, const std::string& name) {
  for (const auto* given : {&facts.path, &facts.long_name}) {
    if (!*given) continue;
    std::string_view whole = **given;
    if (whole.size() != name.size() && whole.substr(0, whole.find('\0')) == name) return **given;
  }
  return name;
}

class Extraction {
 public:
  Extraction(int destination, int staging, std::string destination_path)
      : destination_(destination),
        staging_(staging),
        destination_path_(std::move(destination_path)),
        directories_open_(staging) {}

  Result<std::size_t> run(io::Reader& in) {
    Utf8Locale locale;
    Source src(in);
    TarReader tar(src);
    if (auto st = tar.open(); !st) return fail(st.error());
    std::size_t count = 0;
    for (;;) {
      auto entry = tar.next();
      if (!entry) return fail(entry.error());
      if (entry->entry == nullptr) break;
      ++count;
      if (auto st = place(tar, *entry); !st) return fail(st.error());
    }
    if (auto st = set_nested_modes(); !st) return fail(st.error());
    if (auto st = move_into_place(); !st) return fail(st.error());
    return count;
  }

 private:
  Status place(TarReader& tar, const TarReader::Entry& e) {
    struct archive_entry* entry = e.entry;
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw != nullptr ? raw : "";
    const std::string& given = given_name(e.facts, name);
    auto refuse = [&given]() -> Status { return fail("unsafe archive entry: " + output::safe_text(given)); };
    auto twice = [&given]() -> Status { return fail("the archive holds " + output::safe_text(given) + " twice"); };

    auto type = archive_entry_filetype(entry);
    // A hard link may carry data and then reads as a regular file; only its link
    // name tells it apart. A sparse entry would be written out larger than the
    // bytes that came for it, holes filled with zeros. A directory carrying data
    // (a file whose name ends in "/" reads as one) leaves that data to be read as
    // the headers that follow.
    bool empty = archive_entry_size(entry) == 0 && e.facts.size == 0;
    bool plain = (type == AE_IFREG || (type == AE_IFDIR && empty)) &&
                 archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr &&
                 !e.facts.sparse && !e.facts.nul_in_name && archive_entry_sparse_count(entry) == 0;
    if (!plain || unsafe_archive_name(name)) return refuse();
    auto parts = elements(name);
    // A file named ".", or "a/.", would be created as the directory it is in.
    if (type != AE_IFDIR && (parts.empty() || name.ends_with("/."))) return refuse();
    if (joined(parts, parts.size()).size() >= PATH_MAX) return fail(with_errno("create", name, ENAMETOOLONG));
    if (!parts.empty()) tops_.insert(parts.front());
    auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 0777);

    if (type == AE_IFDIR) {
      auto dir = directories_open_.open(parts, parts.size(), name);
      if (!dir) {
        // The staging directory starts empty: a file in the way came earlier in the archive.
        if (!parts.empty() && directories_open_.failed_at() == parts.size() - 1 &&
            directories_open_.failed_errno() == ENOTDIR) {
          return twice();
        }
        return fail(dir.error());
      }
      if (parts.size() == 1) {
        top_modes_[parts.front()] = mode;
      } else if (parts.size() > 1) {
        directories_.push_back({joined(parts, parts.size()), mode});
      }
      return ok();
    }

    std::size_t parents = parts.empty() ? 0 : parts.size() - 1;
    auto parent = directories_open_.open(parts, parents, name);
    if (!parent) return fail(parent.error());
    const char* leaf = parts.empty() ? "." : parts.back().c_str();
    Fd fd(::openat(*parent, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST) return twice();
      return fail(with_errno("create", name, errno));
    }
    // Written exactly as the pieces came, in order: a gap or a size the data does
    // not fill would make the file something other than the bytes that arrived.
    std::int64_t written = 0;
    for (;;) {
      auto block = tar.data();
      if (!block) return fail(block.error());
      if (!*block) break;
      if ((*block)->offset != written) return refuse();
      if (auto w = write_all(fd.get(), (*block)->bytes, name); !w) return w;
      written += static_cast<std::int64_t>((*block)->bytes.size());
    }
    if (written != archive_entry_size(entry)) return refuse();
    if (::fchmod(fd.get(), mode) != 0) return fail(with_errno("chmod", name, errno));
    if (::close(fd.release()) != 0) return fail(with_errno("close", name, errno));
    return ok();
  }

  // Deepest first, so a directory that ends up unwritable has everything it holds.
  Status set_nested_modes() {
    std::stable_sort(directories_.begin(), directories_.end(),
                     [](const ArchivedDirectory& a, const ArchivedDirectory& b) { return a.name.size() > b.name.size(); });
    for (const auto& d : directories_) {
      if (::fchmodat(staging_, d.name.c_str(), d.mode, 0) != 0) return fail(with_errno("chmod", d.name, errno));
    }
    return ok();
  }

  Status absent_from_destination(const std::string& top) const {
    struct stat st;
    if (::fstatat(destination_, top.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return fail("destination already contains " + top);
    }
    if (errno != ENOENT) return fail(with_errno("lstat", destination_path_ + "/" + top, errno));
    return ok();
  }

  // Nothing moves until every name is known to be free, and no move replaces a
  // name that appeared since. A top-level directory gets its mode only once it is
  // in place: moving a directory to another parent needs write permission on it.
  Status move_into_place() {
    for (const auto& top : tops_) {
      if (auto st = absent_from_destination(top); !st) return st;
    }
    for (const auto& top : tops_) {
      if (::renameat2(staging_, top.c_str(), destination_, top.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EEXIST) return fail("destination already contains " + top);
        if (err != EINVAL && err != ENOSYS) return fail(with_errno("rename", top, err));
        // A file system without the flag: the check just made is all there is.
        if (auto st = absent_from_destination(top); !st) return st;
        if (::renameat(staging_, top.c_str(), destination_, top.c_str()) != 0) {
          return fail(with_errno("rename", top, errno));
        }
      }
      if (auto mode = top_modes_.find(top); mode != top_modes_.end()) {
        if (::fchmodat(destination_, top.c_str(), mode->second, 0) != 0) {
          return fail(with_errno("chmod", top, errno));
        }
      }
    }
    return ok();
  }

  int destination_;
  int staging_;
  std::string destination_path_;
  DirectoryPath directories_open_;
  std::set<std::string> tops_;
  std::map<std::string, mode_t> top_modes_;
  std::vector<ArchivedDirectory> directories_;
};

struct Staging {
  std::string name;
  Fd fd;
};

Result<Staging> make_staging(int destination, const std::string& destination_path) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return fail(with_errno("create temporary directory in", destination_path, errno));
    }
    std::string name = ".vorn-download-";
    for (unsigned char c : random) {
      name += hex[c >> 4];
      name += hex[c & 0xF];
    }
    if (::mkdirat(destination, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(with_errno("create temporary directory in", destination_path, errno));
    }
    Staging staging{name, Fd(::openat(destination, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
    if (!staging.fd || ::fchmod(staging.fd.get(), 0700) != 0) {
      int err = errno;
      ::unlinkat(destination, name.c_str(), AT_REMOVEDIR);
      return fail(with_errno("create temporary directory in", destination_path, err));
    }
    return staging;
  }
  return fail(with_errno("create temporary directory in", destination_path, EEXIST));
}

// Empties and removes the staging directory. Each directory in it first gets
// u+rwx, so that one extracted as 0555 or 0000 cannot block the removal; a
// failure does not stop the rest, and the first one is reported.
Status remove_staging(int destination, Staging& staging, const std::string& destination_path) {
  const std::string shown = destination_path + "/" + staging.name;
  std::optional<Error> first;
  auto note = [&](std::string_view what, const std::string& rel, int err) {
    if (!first) first = Error(with_errno(what, rel.empty() ? shown : shown + "/" + rel, err));
  };
  struct Frame {
    std::string rel;
    bool listed = false;
  };
  const int root = staging.fd.get();
  std::vector<Frame> stack{{""}};
  while (!stack.empty()) {
    if (stack.back().listed) {
      std::string rel = std::move(stack.back().rel);
      stack.pop_back();
      if (!rel.empty() && ::unlinkat(root, rel.c_str(), AT_REMOVEDIR) != 0) note("remove", rel, errno);
      continue;
    }
    stack.back().listed = true;
    std::string rel = stack.back().rel;
    const char* at = rel.empty() ? "." : rel.c_str();
    if (::fchmodat(root, at, 0700, 0) != 0) note("chmod", rel, errno);
    Fd fd(::openat(root, at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      note("open", rel, errno);
      continue;
    }
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
      note("open", rel, errno);
      continue;
    }
    fd.release();
    std::vector<std::string> subdirectories;
    for (;;) {
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) {
        if (errno != 0) note("read directory", rel, errno);
        break;
      }
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      bool is_dir = de->d_type == DT_DIR;
      if (de->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(root, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        subdirectories.push_back(std::move(child));
      } else if (::unlinkat(root, child.c_str(), 0) != 0) {
        note("remove", child, errno);
      }
    }
    ::closedir(dir);
    for (auto& sub : subdirectories) stack.push_back({std::move(sub)});
  }
  staging.fd.reset();
  if (::unlinkat(destination, staging.name.c_str(), AT_REMOVEDIR) != 0) note("remove", "", errno);
  if (first) return fail(*first);
  return ok();
}

// The first failure with a failed clean-up appended, keeping what the first one
// is (an API error's code, a cancellation) for whoever maps it.
Error with_removal_failure(const Error& first, const Error& removal) {
  std::string text = first.text() + "; " + removal.text();
  if (const auto* api_err = first.find<api::Error>()) {
    api::Error detail = *api_err;
    detail.message += "; " + removal.text();
    return Error::with(std::move(detail), text, first);
  }
  if (const auto* out_err = first.find<output::Error>()) {
    output::Error detail = *out_err;
    detail.message += "; " + removal.text();
    return Error::with(std::move(detail), text, first);
  }
  return Error(text, first);
}

}  // namespace

ArchiveStream::~ArchiveStream() { close(); }

Result<std::size_t> ArchiveStream::read(std::span<char> buf) { return reader_->read(buf); }

Result<std::span<const char>> ArchiveStream::lend(std::size_t max) { return reader_->lend(max); }

void ArchiveStream::close() {
  reader_->close();
  if (producer_.joinable()) producer_.join();
}

Result<std::unique_ptr<ArchiveStream>> pack(const Context& ctx, std::string_view local_path, PackSeams seams) {
  std::string given(local_path);
  auto root = absolute_path(local_path);
  if (!root) return fail(invalid_local_path("invalid local path: " + given));
  struct stat st;
  if (::stat(root->c_str(), &st) != 0) return fail(invalid_local_path("local path does not exist: " + given));
  if (*root == "/") return fail(invalid_local_path("cannot upload the filesystem root"));

  auto pipe = io::make_pipe(ctx);
  std::thread producer;
  try {
    producer = std::thread([writer = std::move(pipe.writer), root = *root, seams = std::move(seams)] {
      produce(*writer, root, seams);
    });
  } catch (const std::system_error& e) {
    return fail(std::string("start the archive producer: ") + e.what());
  }
  return std::make_unique<ArchiveStream>(std::move(pipe.reader), std::move(producer));
}

Result<std::size_t> unpack(io::Reader& in, std::string_view destination) {
  std::string destination_path(destination);
  Fd dest(::open(destination_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest) return fail(with_errno("open", destination_path, errno));
  auto staging = make_staging(dest.get(), destination_path);
  if (!staging) return fail(staging.error());

  Result<std::size_t> result = [&]() -> Result<std::size_t> {
    try {
      Extraction extraction(dest.get(), staging->fd.get(), destination_path);
      return extraction.run(in);
    } catch (const std::exception& e) {
      return fail(std::string("unpack: ") + e.what());
    }
  }();
  auto removed = remove_staging(dest.get(), *staging, destination_path);
  if (!removed) {
    if (result) return fail(removed.error());
    return fail(with_removal_failure(result.error(), removed.error()));
  }
  return result;
}

bool unsafe_archive_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return true;
  if (name.find('\\') != std::string_view::npos) return true;
  while (!name.empty()) {
    auto slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace vorn::command
