// libFuzzer target: any bytes as the body of a service log stream, through the
// frame loop in both modes, with and without --follow. Whatever the bytes, the
// loop ends; in JSON mode standard output stays a stream of JSON objects each
// with a type, nothing goes to standard error, and a failure after output is an
// exit status alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/command/service/service_logs.hpp"
#include "internal/output/output.hpp"
#include "platform/io/io.hpp"
#include "platform/json/json.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_frames(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    check(end != std::string_view::npos);  // every frame is one whole line
    auto frame = vorn::json::parse(text.substr(0, end));
    check(frame && frame->is_object());
    const vorn::json::Value* type = frame->find("type");
    check(type != nullptr && type->is_string());
    text.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (bool json : {false, true}) {
    for (bool follow : {false, true}) {
      io::StringReader in(body);
      io::StringWriter out, err;
      output::Writer writer(out, err, json);
      Status st = command::read_service_log(Context::background(), in, writer, follow, !json);
      if (!json) continue;
      check(err.str().empty());
      check_frames(out.str());
      if (!st && !out.str().empty()) check(st.error().find<output::ExitError>() != nullptr);
    }
  }
  return 0;
}
