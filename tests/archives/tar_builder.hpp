// A tar writer for tests that builds headers byte by byte, so an archive can say
// anything a hostile peer could: absolute and climbing names, links, devices,
// sizes that disagree with the data, a missing end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::testing {

struct TarEntry {
  std::string name;
  char type = '0';
  std::uint32_t mode = 0644;
  std::string data;
  // The size the header claims, when it is not the data's.
  std::optional<std::uint64_t> size;
  // The size field's bytes as they are, for a field no tar writer would make.
  std::optional<std::string> size_field;
  std::string linkname;
  std::uint64_t mtime = 1700000000;
  bool ustar = true;  // false: a v7 header, without magic
  // Records of a PAX extended header sent before this one ("path", "linkpath"...).
  std::vector<std::pair<std::string, std::string>> pax;
};

// PAX records ("<length> <key>=<value>\n" each), the data of a PAX header.
std::string pax_records(const std::vector<std::pair<std::string, std::string>>& records);

class TarBuilder {
 public:
  TarBuilder& add(const TarEntry& entry);
  TarBuilder& file(std::string name, std::string data, std::uint32_t mode = 0644);
  TarBuilder& dir(std::string name, std::uint32_t mode = 0755);
  TarBuilder& symlink(std::string name, std::string target);
  TarBuilder& hardlink(std::string name, std::string target);
  // A GNU long name ('L') record naming the entry that follows.
  TarBuilder& gnu_long_name(const std::string& name);
  // A GNU sparse file (type 'S' in an old GNU header, up to four regions): `data`
  // is the regions' bytes one after another, each region (offset, length) says
  // where its bytes belong in a file of `realsize` bytes.
  TarBuilder& gnu_sparse(const std::string& name, std::uint64_t realsize,
                         const std::vector<std::pair<std::uint64_t, std::uint64_t>>& regions,
                         const std::string& data);

  // The entries so far and the two zero blocks that end an archive.
  std::string archive() const;
  // The entries alone, as a peer that stopped without the end would send them.
  const std::string& entries() const { return out_; }

 private:
  void header(const TarEntry& entry, std::uint64_t size);
  void body(const std::string& data);
  std::string out_;
};

}  // namespace vorn::testing
