/*
 * Writes tar streams into one growing string: each entry is a 512-byte header block followed by
 * its data padded to whole blocks. The named helpers (file, dir, symlink, hardlink, gnu_long_name)
 * all go through add, which first writes a PAX 'x' header when the entry has records. gnu_sparse
 * instead writes a plain header, then patches that last block of out_ in place and sums it again.
 * archive appends the two zero end blocks to a copy, so entries still gives the stream without
 * them and more entries can follow.
 */
#include "archives/tar_builder.hpp"

#include <cstdio>
#include <cstring>

namespace vorn::testing {

namespace {

constexpr std::size_t kBlock = 512;

void put(std::string& block, std::size_t offset, std::size_t width, const std::string& value) {
  // Copies at most `width` bytes and adds no terminator: a value as long as the field fills it
  // with no NUL, and a longer one is cut.
  std::memcpy(block.data() + offset, value.data(), std::min(width, value.size()));
}

// An octal field of `width` bytes: digits, then NUL.
void put_octal(std::string& block, std::size_t offset, std::size_t width, std::uint64_t value) {
  char buf[32];
  // Zero-padded to width-1 digits, e.g. mode 0644 in an 8-byte field gives "0000644", and the
  // eighth byte stays NUL from the zeroed block.
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
  put(block, offset, width - 1, buf);
}

std::string pax_record(const std::string& key, const std::string& value) {
  // The length counts itself, so it is found by trying each width.
  std::string rest = " " + key + "=" + value + "\n";
  // Example: "path"="../pax" gives rest " path=../pax\n" of 13 bytes; one digit makes 14, which
  // has two digits, so it fails; two digits make 15, which fits, giving "15 path=../pax\n".
  for (std::size_t digits = 1;; ++digits) {
    std::size_t total = digits + rest.size();
    std::string len = std::to_string(total);
    if (len.size() == digits) return len + rest;
  }
}

void set_checksum(std::string& block) {
  // While summing, the checksum field counts as eight spaces, as readers count it too.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  char chk[8];
  // Six octal digits are enough, since 512 bytes of 255 sum to at most 0377000; the copied NUL
  // lands at 154 and a space at 155.
  std::snprintf(chk, sizeof chk, "%06o", sum);
  std::memcpy(block.data() + 148, chk, 7);
  block[155] = ' ';
}

}  // namespace

std::string pax_records(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string out;
  for (const auto& [key, value] : records) out += pax_record(key, value);
  return out;
}

void TarBuilder::header(const TarEntry& e, std::uint64_t size) {
  std::string block(kBlock, '\0');
  put(block, 0, 100, e.name);
  put_octal(block, 100, 8, e.mode);
  put_octal(block, 108, 8, 0);
  put_octal(block, 116, 8, 0);
  // The raw bytes let a case put a leading tab or NULs in the size field, up to its 12 bytes.
  if (e.size_field) {
    put(block, 124, 12, *e.size_field);
  } else {
    put_octal(block, 124, 12, size);
  }
  put_octal(block, 136, 12, e.mtime);
  block[156] = e.type;
  put(block, 157, 100, e.linkname);
  // With ustar false, magic and version stay zero, a v7 header.
  if (e.ustar) {
    put(block, 257, 6, std::string("ustar\0", 6));
    put(block, 263, 2, "00");
  }
  set_checksum(block);
  out_ += block;
}

void TarBuilder::body(const std::string& data) {
  out_ += data;
  // Pads to a block boundary, e.g. 600 bytes get 424 zeros; empty data adds nothing.
  if (data.size() % kBlock != 0) out_.append(kBlock - data.size() % kBlock, '\0');
}

TarBuilder& TarBuilder::add(const TarEntry& e) {
  if (!e.pax.empty()) {
    std::string records = pax_records(e.pax);
    TarEntry x;
    // "PaxHeaders/" plus at most 80 characters is at most 91 bytes, inside the 100-byte name
    // field.
    x.name = "PaxHeaders/" + e.name.substr(0, 80);
    x.type = 'x';
    header(x, records.size());
    body(records);
  }
  // The header may claim e.size while the body still holds e.data as given, so the two can
  // disagree.
  header(e, e.size.value_or(e.data.size()));
  body(e.data);
  return *this;
}

TarBuilder& TarBuilder::file(std::string name, std::string data, std::uint32_t mode) {
  return add({.name = std::move(name), .type = '0', .mode = mode, .data = std::move(data)});
}

TarBuilder& TarBuilder::dir(std::string name, std::uint32_t mode) {
  return add({.name = std::move(name), .type = '5', .mode = mode});
}

TarBuilder& TarBuilder::symlink(std::string name, std::string target) {
  return add({.name = std::move(name), .type = '2', .mode = 0777, .linkname = std::move(target)});
}

TarBuilder& TarBuilder::hardlink(std::string name, std::string target) {
  return add({.name = std::move(name), .type = '1', .linkname = std::move(target)});
}

TarBuilder& TarBuilder::gnu_long_name(const std::string& name) {
  TarEntry l{.name = "././@LongLink", .type = 'L', .data = name + std::string(1, '\0')};
  return add(l);
}

TarBuilder& TarBuilder::gnu_sparse(const std::string& name, std::uint64_t realsize,
                                   const std::vector<std::pair<std::uint64_t, std::uint64_t>>& regions,
                                   const std::string& data) {
  header({.name = name, .type = 'S'}, data.size());
  std::string block = out_.substr(out_.size() - kBlock);
  // Old GNU magic spans both the magic and the version fields, replacing "ustar\0" and "00".
  put(block, 257, 8, std::string("ustar  \0", 8));
  // Only the first four regions fit the header, 24 bytes apart; further regions are dropped.
  for (std::size_t i = 0; i < regions.size() && i < 4; ++i) {
    put_octal(block, 386 + 24 * i, 12, regions[i].first);
    put_octal(block, 398 + 24 * i, 12, regions[i].second);
  }
  put_octal(block, 483, 12, realsize);
  set_checksum(block);
  out_.replace(out_.size() - kBlock, kBlock, block);
  body(data);
  return *this;
}

// out_ is left as it was, so calling this twice gives the same bytes.
std::string TarBuilder::archive() const { return out_ + std::string(2 * kBlock, '\0'); }

}  // namespace vorn::testing
