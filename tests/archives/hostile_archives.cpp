#include "archives/hostile_archives.hpp"

#include <cstdio>

#include "archives/tar_builder.hpp"

namespace vorn::testing {

std::vector<HostileArchive> hostile_archives(const std::string& outside) {
  const std::string unsafe = "unsafe archive entry: ";
  const std::string nul_path("okname\0/../../x", 15);
  std::vector<HostileArchive> corpus;
  auto add = [&](std::string label, const TarBuilder& b, std::string message) {
    corpus.push_back({std::move(label), b.archive(), std::move(message)});
  };

  // Names.
  add("absolute name", TarBuilder().dir("proj/").file(outside + "/abs", "x"), unsafe + outside + "/abs");
  add("parent element", TarBuilder().file("../x", "x"), unsafe + "../x");
  add("climbing after a descent", TarBuilder().dir("a/").file("a/../../x", "x"), unsafe + "a/../../x");
  add("parent element alone", TarBuilder().dir(".."), unsafe + "..");
  add("backslash", TarBuilder().file("a\\b", "x"), unsafe + "a\\b");
  add("empty name", TarBuilder().file("", "x"), unsafe);
  add("climbing name in a PAX record",
      TarBuilder().add({.name = "harmless", .data = "x", .pax = {{"path", "../pax"}}}), unsafe + "../pax");
  add("absolute name in a GNU long name", TarBuilder().gnu_long_name(outside + "/long").file("short", "x"),
      unsafe + outside + "/long");

  // Links and special files, each refused even under a harmless name.
  add("symbolic link to a system directory", TarBuilder().symlink("etc", "/etc"), unsafe + "etc");
  add("file written through a symbolic link", TarBuilder().symlink("proj", outside).file("proj/planted", "x"),
      unsafe + "proj");
  add("two chained symbolic links", TarBuilder().symlink("a", "b").symlink("b", outside).file("a/planted", "x"),
      unsafe + "a");
  add("hard link to the password file", TarBuilder().hardlink("passwd", "/etc/passwd"), unsafe + "passwd");
  add("hard link carrying data",
      TarBuilder().add({.name = "passwd",
                        .type = '1',
                        .data = "root::0:0::/:/bin/sh\n",
                        .linkname = "/etc/passwd",
                        .pax = {{"size", "21"}}}),
      unsafe + "passwd");
  add("character device", TarBuilder().add({.name = "null", .type = '3', .mode = 0666}), unsafe + "null");
  add("block device", TarBuilder().add({.name = "disk", .type = '4', .mode = 0660}), unsafe + "disk");
  add("FIFO", TarBuilder().add({.name = "fifo", .type = '6'}), unsafe + "fifo");

  // Names that libarchive would pass on other than they were sent.
  add("symbolic link named ./", TarBuilder().symlink("./", "/etc"), unsafe + "./");
  // libarchive reads a file whose name ends in "/" as a directory, and then its
  // data as the next header.
  add("file named ./ that carries data", TarBuilder().file("./", "data"), unsafe + "./");
  add("directory that carries data", TarBuilder().add({.name = "d/", .type = '5', .data = "data"}), unsafe + "d/");
  add("NUL in a PAX path", TarBuilder().add({.name = "harmless", .data = "x", .pax = {{"path", nul_path}}}),
      unsafe + "okname\\x00/../../x");
  add("NUL in a PAX link path",
      TarBuilder().add({.name = "harmless", .data = "x", .pax = {{"linkpath", std::string("ok\0/x", 5)}}}),
      unsafe + "harmless");
  add("NUL in a GNU long name",
      TarBuilder()
          .add({.name = "././@LongLink", .type = 'L', .data = nul_path + std::string(1, '\0')})
          .file("short", "x"),
      unsafe + "okname\\x00/../../x");
  // libarchive names the entry by the long name and drops the PAX path; the
  // refusal must name what was refused.
  add("climbing GNU long name, then a harmless PAX path",
      TarBuilder().gnu_long_name("../evil").add({.name = "short", .data = "x", .pax = {{"path", "fine"}}}),
      unsafe + "../evil");
  // A file cannot be the directory it would be created in.
  add("file named .", TarBuilder().file(".", "x"), unsafe + ".");
  add("file named ./.", TarBuilder().file("./.", "x"), unsafe + "./.");
  add("file named a/.", TarBuilder().file("a/.", "x"), unsafe + "a/.");

  // Sparse entries, which would be written out larger than the bytes that came
  // for them: holes become zeros, and the real size is whatever the header says.
  const std::string big = unsafe + "big";
  add("GNU sparse file", TarBuilder().gnu_sparse("big", 64 << 20, {{(64 << 20) - 1, 1}}, "z"), big);
  add("GNU sparse file whose one region is all of it", TarBuilder().gnu_sparse("big", 5, {{0, 5}}, "abcde"), big);
  add("PAX 0.0 sparse file",
      TarBuilder().add({.name = "big",
                        .data = "z",
                        .pax = {{"GNU.sparse.size", std::to_string(64 << 20)},
                                {"GNU.sparse.numblocks", "1"},
                                {"GNU.sparse.offset", std::to_string((64 << 20) - 1)},
                                {"GNU.sparse.numbytes", "1"}}}),
      big);
  add("PAX 0.1 sparse file",
      TarBuilder().add({.name = "GNUSparseFile.0/big",
                        .data = "z",
                        .pax = {{"GNU.sparse.size", std::to_string(64 << 20)},
                                {"GNU.sparse.numblocks", "1"},
                                {"GNU.sparse.map", std::to_string((64 << 20) - 1) + ",1"},
                                {"GNU.sparse.name", "big"}}}),
      big);
  std::string map = "1\n" + std::to_string((64 << 20) - 1) + "\n1\n";
  map.resize(512, '\0');
  add("PAX 1.0 sparse file",
      TarBuilder().add({.name = "GNUSparseFile.0/big",
                        .data = map + "z",
                        .pax = {{"GNU.sparse.major", "1"},
                                {"GNU.sparse.minor", "0"},
                                {"GNU.sparse.name", "big"},
                                {"GNU.sparse.realsize", std::to_string(64 << 20)}}}),
      big);
  add("PAX sparse file with an empty map",
      TarBuilder().add({.name = "GNUSparseFile.0/big",
                        .pax = {{"GNU.sparse.size", "1279"},
                                {"GNU.sparse.numblocks", "0"},
                                {"GNU.sparse.map", ""},
                                {"GNU.sparse.name", "big"}}}),
      big);
  add("a real size the data does not fill",
      TarBuilder().add({.name = "big", .data = "z", .pax = {{"SCHILY.realsize", "100000"}}}), big);

  // Extension headers framed in ways a reader of the raw blocks can get wrong,
  // each hiding one of the refusals above behind it: a volume header's size
  // field names no body, a number may start with a tab, and a number that
  // starts with a NUL is zero.
  const TarEntry volume{.name = "label", .type = 'V', .size = 512};
  const TarEntry nul_named{.name = "harmless", .data = "harmless", .pax = {{"path", nul_path}}};
  const std::string nul_refused = unsafe + "okname\\x00/../../x";
  add("NUL in a PAX path behind a volume header with a size", TarBuilder().add(volume).add(nul_named), nul_refused);
  add("NUL in a PAX link path behind a volume header with a size",
      TarBuilder().add(volume).add({.name = "harmless", .data = "x", .pax = {{"linkpath", std::string("ok\0/x", 5)}}}),
      unsafe + "harmless");
  add("sparse records behind a volume header with a size",
      TarBuilder().add(volume).add({.name = "big",
                                    .data = "z",
                                    .pax = {{"GNU.sparse.major", "2"},
                                            {"GNU.sparse.minor", "0"},
                                            {"GNU.sparse.name", "big"},
                                            {"GNU.sparse.realsize", "1"}}}),
      unsafe + "big");
  const std::string records = pax_records({{"path", nul_path}});
  char tab_size[16];
  std::snprintf(tab_size, sizeof tab_size, "\t%010zo", records.size());
  add("NUL in a PAX path whose header size starts with a tab",
      TarBuilder()
          .file("first", "1")
          .add({.name = "PaxHeaders/harmless", .type = 'x', .data = records, .size_field = tab_size})
          .file("harmless", "harmless"),
      nul_refused);
  add("NUL in a PAX path behind a PAX header whose size starts with a NUL",
      TarBuilder()
          .file("first", "1")
          .add({.name = "PaxHeaders/x", .type = 'x', .size_field = std::string(7, '\0') + "1000"})
          .add(nul_named),
      nul_refused);

  // Entries that clash with each other.
  add("the same file twice", TarBuilder().dir("d/").file("d/a", "one").file("d/a", "two"),
      "the archive holds d/a twice");
  add("the same file with and without ./", TarBuilder().file("x", "one").file("./x", "two"),
      "the archive holds ./x twice");
  add("a file, then a directory of the same name", TarBuilder().file("x", "x").dir("x/"),
      "the archive holds x/ twice");
  add("a file, then an entry below it", TarBuilder().file("x", "x").file("x/y", "y"),
      "create x/y: not a directory");
  add("a directory, then a file of the same name", TarBuilder().dir("x/").file("x", "x"),
      "the archive holds x twice");

  // Malformed streams.
  add("a body cut short", TarBuilder().add({.name = "big", .data = "abc", .size = 4096}),
      "invalid archive: truncated tar archive");
  // A stream that ends between two entries is as incomplete as one cut inside a
  // file: only the end-of-archive marker says that nothing more was coming.
  const std::string unended = "invalid archive: the archive ended before its end marker";
  auto three = [] {
    return TarBuilder()
        .file("a", std::string(600, 'a'))
        .file("b", std::string(600, 'b'))
        .file("c", std::string(600, 'c'));
  };
  corpus.push_back({"cut after the first of three files",
                    three().entries().substr(0, TarBuilder().file("a", std::string(600, 'a')).entries().size()),
                    unended});
  corpus.push_back({"a tidy archive without its end blocks", three().entries(), unended});
  corpus.push_back({"one end block of two", three().entries() + std::string(512, '\0'), unended});
  corpus.push_back({"a file of zeros and then nothing", TarBuilder().file("zeros", std::string(2048, '\0')).entries(),
                    unended});
  corpus.push_back(
      {"a directory and then nothing", TarBuilder().dir("d/").dir("d/e/").entries(), unended});
  return corpus;
}

}  // namespace vorn::testing
