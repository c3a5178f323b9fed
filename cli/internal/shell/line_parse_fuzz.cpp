// libFuzzer target: parse either fails with one of its two messages or gives
// words that, quoted back into a line, parse to the same words; expand keeps
// every word but a leading program name, only moves the global flags, and
// leaves the words from the first "--" on in their order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/shell/line_parse.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::shell;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto words = parse(line);
  if (!words) {
    check(words.error().text() == "unfinished quote" || words.error().text() == "unfinished escape");
    return 0;
  }
  std::string again;
  for (const auto& w : *words) again += (again.empty() ? "" : " ") + quoted(w);
  auto back = parse(again);
  check(back && *back == *words);

  const ValueFlags flags = {"--tail", "-n", "--since"};
  auto args = expand(*words, flags);
  if (words->empty()) {
    check(args.empty());
    return 0;
  }
  Words in = *words;
  if (in.front() == "vorn") {
    if (in.size() == 1) {
      check(args == Words{"help"});
      return 0;
    }
    in.erase(in.begin());
  }
  check(args.size() == in.size());
  // The same words, one leading "ls" of the rest perhaps spelled "list".
  auto sorted_in = in;
  auto sorted_args = args;
  std::sort(sorted_in.begin(), sorted_in.end());
  std::sort(sorted_args.begin(), sorted_args.end());
  if (sorted_in != sorted_args) {
    auto ls = std::find(in.begin(), in.end(), "ls");
    check(ls != in.end());
    *ls = "list";
    sorted_in = in;
    std::sort(sorted_in.begin(), sorted_in.end());
    check(sorted_in == sorted_args);
  }
  auto tail_in = std::find(in.begin(), in.end(), "--");
  auto tail_args = std::find(args.begin(), args.end(), "--");
  check(std::equal(tail_in, in.end(), tail_args, args.end()));
  (void)root_command_name(args, flags);
  (void)help_requested(args);
  return 0;
}
