// The public access log of a computer: the recent requests that reached its
// public address. The service keeps the log, decides its retention and redacts
// fields; the client fetches one page of at most 200 entries and prints it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

// "access" with "logs [computer]" (--tail, --since).
inline constexpr cli::Summary kAccess{.use = "access", .short_help = "Inspect public access"};
std::unique_ptr<cli::Command> access_command(const Dependencies& deps);

struct AccessLogs {
  // {"success":true,"retention":...,"redacted_fields":[...],"entries":[...]} in
  // that order; the entries as the service sent them.
  json::Value envelope;
  // "Retention: ...", "Entries: N" and one line per entry.
  std::vector<std::string> lines;
};

// Reads the whole reply; the first failure is returned and nothing else.
Result<AccessLogs> decode_access_logs(json::Value reply);

}  // namespace vorn::command
