// Secret sets: named maps of key names to values the service keeps encrypted,
// optionally delivered by the service's proxy instead of inside a computer.
//
// The client only ever sends values; it never receives one, and no message it
// writes carries a value or a line of an env file: a faulty pair is named by its
// position, a faulty line by its number.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/dependencies.hpp"
#include "platform/cli/cli.hpp"
#include "platform/core/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::command {

using SecretValues = std::map<std::string, std::string, std::less<>>;
// Key name to the host whose requests the service adds the value to.
using SecretDeliveries = std::map<std::string, std::string, std::less<>>;

// KEY=VALUE arguments: the key trimmed and not blank, the value exactly as
// typed; a later key replaces an earlier one.
Result<SecretValues> parse_pairs(const std::vector<std::string>& pairs);

// The text of a .env file: blank and "#" lines skipped, one trailing carriage
// return and an "export " prefix dropped, one pair of matching quotes around a
// value removed (nothing inside unescaped).
Result<SecretValues> parse_env_file(std::string_view text);

// --proxy KEY=HOST values, each for a key being written and with a host.
Result<SecretDeliveries> proxy_deliveries(const std::vector<std::string>& proxies, const SecretValues& values);

// The write request: `values`, then `deliveries` when there is any.
json::Value secrets_body(const SecretValues& values, const SecretDeliveries& deliveries);

// A secret-set record checked as the service must send it, and what the human
// lines read of it.
struct SecretSet {
  json::Value value;  // the record as received
  std::string slug;
  std::string updated_at;
  std::vector<std::string> keys;
};
Result<SecretSet> normalize_secret_set(const json::Value& value, std::string_view path);

// "Secret set: ", "Keys: " (or "none"), "Updated: ".
std::vector<std::string> secret_set_lines(const SecretSet& set);

// "Retention: ..." and one line per event, or "No secret audit events.".
Result<std::vector<std::string>> audit_lines(const json::Value& reply);

inline constexpr cli::Summary kSecrets{.use = "secrets", .short_help = "Manage encrypted secret sets"};
std::unique_ptr<cli::Command> secrets_command(const Dependencies& deps);

}  // namespace vorn::command
