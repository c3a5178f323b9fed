#include "internal/command/connections/connection_summary.hpp"

#include "internal/command/connections/connections.hpp"

namespace vorn::command {

// A line under a list that did succeed: whatever stops the count (a failed
// request, a malformed reply, a cancellation) only makes it say so.
std::string connection_summary(const Context& ctx, const api::Client& client) {
  auto rows = fetch_connections(ctx, client);
  if (!rows) return "connections  unavailable \u00b7 run vorn connections";
  int ready = 0;
  for (const ConnectionRow& row : *rows) {
    if (row.state == "healthy" || row.state == "connected") ++ready;
  }
  return "connections  " + std::to_string(ready) + " ready \u00b7 run vorn connections for details";
}

}  // namespace vorn::command
