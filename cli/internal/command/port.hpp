// Port numbers as every command that maps, stores or runs one checks them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::command {

// 1 to 65535 inclusive.
bool valid_port(std::int64_t port);

// A decimal integer with an optional sign and nothing else around it, or none
// (also when it does not fit 64 bits).
std::optional<std::int64_t> decimal_integer(std::string_view text);

}  // namespace vorn::command
