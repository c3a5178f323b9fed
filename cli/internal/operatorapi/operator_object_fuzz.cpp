// libFuzzer target: the strict object reader accepts only one object of unique
// names in valid UTF-8, and every member text it gives is one JSON value that
// compacts to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "internal/operatorapi/operator_events.hpp"
#include "internal/operatorapi/operator_json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto object = operatorapi::decode_operator_object(text);
  auto generic = json::parse(text);
  if (!object) {
    (void)operatorapi::decode_operator_event(text);
    return 0;
  }
  check(json::valid_utf8(text));
  check(generic && generic->is_object() && generic->size() == object->members().size());
  std::set<std::string_view> names;
  for (const auto& m : object->members()) {
    check(names.insert(m.name).second);
    auto value = json::parse(m.value);
    check(value.has_value());
    auto compacted = json::parse(json::compact(m.value));
    check(compacted && *compacted == *value);
    check(*generic->find(m.name) == *value);
  }
  (void)operatorapi::decode_operator_event(text);
  return 0;
}
