// Port numbers as every command that maps, stores or runs one checks them.
#pragma once

#include <cstdint>

namespace vorn::command {

// 1 to 65535 inclusive.
bool valid_port(std::int64_t port);

}  // namespace vorn::command
