// The one line about the account's outside connections shown under the human
// computer list. It never fails: any trouble turns it into its unavailable form.
#pragma once

#include <string>

#include "internal/api/api.hpp"
#include "platform/core/context.hpp"

namespace vorn::command {

std::string connection_summary(const Context& ctx, const api::Client& client);

}  // namespace vorn::command
