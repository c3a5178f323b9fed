// The process snapshot: environment and console flags, taken once at start-up.
#pragma once

#include "platform/core/env.hpp"

namespace vorn::sys {

// Splits each "NAME=value" entry at its first "="; entries without "=" are
// dropped, one that begins with "=" gives the empty name, and a later entry
// with the same name replaces an earlier one.
Env parse_environment(const char* const* entries);

// The real process environment, as above.
Env environment();

}  // namespace vorn::sys
