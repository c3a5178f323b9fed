// libFuzzer target: any input either fails to parse or round-trips through the
// writer to an equal value, with a stable text, in both write modes; the raw
// member reader agrees with the parser, and each member's text compacts to an
// equal value; a parse that lends strings agrees with the parser once its
// strings are decoded, a piece at a time, back into it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto prefix = parse_prefix(text);
  check(!prefix || (prefix->consumed > 0 && prefix->consumed <= size));
  ParseOptions strict;
  strict.reject_duplicate_keys = true;
  auto strict_value = parse(text, strict);

  auto value = parse(text);
  static constexpr std::string_view kLent[] = {"a", "stdout"};
  std::vector<LentString> lent;
  auto lending = parse_lending(text, kLent, lent);
  check(lending.has_value() == value.has_value());
  if (lending) {
    for (const LentString& l : lent) {
      std::string decoded;
      LentDecoder pieces(l.literal);
      while (pieces.next(decoded, size % 7)) {
      }
      check(!l.plain || decoded == l.literal);
      lending->set(l.name, decoded);
    }
    check(*lending == *value);
  } else {
    check(lending.error().text() == value.error().text() && lent.empty());
  }
  auto members = parse_object_members(text);
  if (members) {
    check(value && value->is_object() && valid_utf8(text) && value->size() == members->size());
    for (const auto& m : *members) {
      auto member = parse(m.value);
      check(member && *member == *value->find(m.name));
      auto compacted = parse(compact(m.value));
      check(compacted && *compacted == *member);
      check(write(Value::raw(m.value)) == m.value);
    }
  } else {
    check(!strict_value || !strict_value->is_object() || !valid_utf8(text));
  }
  if (!value) {
    check(!strict_value);
    return 0;
  }
  check(prefix && prefix->value == *value);
  check(!strict_value || *strict_value == *value);

  for (const WriteOptions& options : {WriteOptions{}, WriteOptions{.escape_html = true, .indent = 2}}) {
    std::string written = write(*value, options);
    auto back = parse(written, strict);  // written maps never repeat a name
    check(back && *back == *value);
    check(write(*back, options) == written);
  }
  Value copy = *value;
  check(copy == *value);
  return 0;
}
