// Hands an HTTPS address to the user's default browser. The caller always
// prints the address itself, so every failure here stays silent.
#pragma once

#include <string_view>

namespace vorn::command {

// Opens the URL when its scheme is exactly "https"; anything else is ignored.
// Returns at once: the browser helper runs detached from the command's
// streams, and a background waiter collects it when it exits.
void open_browser(std::string_view url);

// The check open_browser applies: "https://", a host, and no blanks or control
// characters anywhere (the address travels as one argument, never via a shell).
bool browser_url_allowed(std::string_view url);

}  // namespace vorn::command
