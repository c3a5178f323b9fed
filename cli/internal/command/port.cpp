#include "internal/command/port.hpp"

namespace vorn::command {

bool valid_port(std::int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace vorn::command
