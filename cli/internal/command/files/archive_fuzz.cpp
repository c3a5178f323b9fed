// libFuzzer target: whatever the input, nothing appears beside the destination;
// an archive that fails leaves the (empty) destination empty, staging directory
// included, and one that unpacks places only plain files and directories
// without set-user-ID, set-group-ID or sticky bits.
//
// Tar headers carry a checksum that blind mutation rarely gets right, so start
// from the hostile corpus: `vorn_archive_fuzz_seeds DIR` writes it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/command/files/archive.hpp"
#include "platform/io/io.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Sandbox {
  Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "vorn-archive-fuzz-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    root = tmpl;
    dest = root / "dest";
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, dest;
};

// Extracted modes may be 0000; the owner can always open them up again.
void open_up(const fs::path& dir) {
  ::chmod(dir.c_str(), 0700);
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory() && !e.is_symlink()) open_up(e.path());
  }
}

void check_plain(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st;
    check(::lstat(e.path().c_str(), &st) == 0);
    check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    check((st.st_mode & 07000) == 0);
    if (S_ISDIR(st.st_mode)) check_plain(e.path());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sandbox sandbox;
  fs::create_directory(sandbox.dest);

  vorn::io::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  auto result = vorn::command::unpack(in, sandbox.dest.string());

  open_up(sandbox.dest);
  std::size_t beside = 0;
  for (const auto& e : fs::directory_iterator(sandbox.root)) {
    check(e.path() == sandbox.dest);
    ++beside;
  }
  check(beside == 1);
  if (result) {
    check_plain(sandbox.dest);
  } else {
    check(fs::is_empty(sandbox.dest));
  }
  fs::remove_all(sandbox.dest);
  return 0;
}
