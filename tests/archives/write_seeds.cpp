// Writes the hostile corpus, and a few archives that unpack, as files in the
// directory given: the starting corpus of the unpack fuzzer.
#include <cstdio>
#include <fstream>
#include <string>

#include "archives/hostile_archives.hpp"
#include "archives/tar_builder.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  using vorn::testing::TarBuilder;
  auto corpus = vorn::testing::hostile_archives("/tmp/vorn-archive-fuzz-outside");
  corpus.push_back({"tree",
                    TarBuilder()
                        .dir("proj/", 0555)
                        .file("proj/a", "a\n", 0600)
                        .dir("proj/sub/", 0000)
                        .file("proj/sub/b", "b\n")
                        .add({.name = "proj/long", .data = "x", .pax = {{"path", "proj/" + std::string(200, 'n')}}})
                        .archive(),
                    ""});
  corpus.push_back({"no end", TarBuilder().file("a", "a").entries(), ""});
  int i = 0;
  for (const auto& c : corpus) {
    std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i++) + ".tar";
    std::ofstream(path, std::ios::binary) << c.bytes;
  }
  return 0;
}
