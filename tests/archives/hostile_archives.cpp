#include "archives/hostile_archives.hpp"

#include "archives/tar_builder.hpp"

namespace vorn::testing {

std::vector<HostileArchive> hostile_archives(const std::string& outside) {
  const std::string unsafe = "unsafe archive entry: ";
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

  // Entries that clash with each other.
  add("the same file twice", TarBuilder().dir("d/").file("d/a", "one").file("d/a", "two"),
      "create d/a: file exists");
  add("a file, then a directory of the same name", TarBuilder().file("x", "x").dir("x/"),
      "create x/: not a directory");
  add("a file, then an entry below it", TarBuilder().file("x", "x").file("x/y", "y"),
      "create x/y: not a directory");
  add("a directory, then a file of the same name", TarBuilder().dir("x/").file("x", "x"), "create x: file exists");

  // Malformed streams.
  add("a body cut short", TarBuilder().add({.name = "big", .data = "abc", .size = 4096}),
      "invalid archive: truncated tar archive");
  return corpus;
}

}  // namespace vorn::testing
