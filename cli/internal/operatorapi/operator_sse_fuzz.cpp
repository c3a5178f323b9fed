// libFuzzer target: any body read as an operator event stream ends, raises the
// cursor only, and hands on only events that the strict decoder accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/operatorapi/operator_sse.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::operatorapi;
  vorn::io::StringReader body(std::string(reinterpret_cast<const char*>(data), size));
  std::int64_t cursor = 0;
  std::int64_t last = 0;
  OperatorStreamRead read = read_operator_event_stream(body, cursor, [&](const OperatorEvent& e) -> vorn::Result<bool> {
    check(e.id > last && e.id == cursor);
    last = e.id;
    auto again = decode_operator_event(vorn::json::write(operator_event_json(e)));
    check(again.has_value() && again->id == e.id && again->kind == e.kind);
    return e.id % 7 == 0;
  });
  check(cursor == last);
  check(!read.handler_error);
  check(!(read.done && read.error));
  return 0;
}
