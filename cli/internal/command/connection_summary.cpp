#include "internal/command/connection_summary.hpp"

namespace vorn::command {

// Until the connections command can count the ready rows, the list shows the
// form a failed count would give, which still points at the right command.
std::string connection_summary(const Context& ctx, const api::Client& client) {
  (void)ctx;
  (void)client;
  return "connections  unavailable \u00b7 run vorn connections";
}

}  // namespace vorn::command
