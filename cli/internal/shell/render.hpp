// What the account shell draws: the brand and hint printed once at start, the
// styles of its input line, the echo of a handled line and the live area.
//
// Styling is by hex colour, bold and background, and only with colour on;
// without it the same texts appear with no escape byte at all.
#pragma once

#include <string>
#include <string_view>

#include "internal/shell/completion.hpp"
#include "platform/tui/line_input.hpp"
#include "platform/tui/program.hpp"

namespace vorn::shell {

inline constexpr std::string_view kAccent = "#146EF5";
inline constexpr std::string_view kMuted = "#667085";
inline constexpr std::string_view kSelectedText = "#08111F";

inline constexpr std::string_view kPrompt = "vorn> ";
inline constexpr std::string_view kConnecting = "Connecting\xE2\x80\xA6";

// The seven-row wordmark at 40 columns or more, else the product's name;
// lines joined by line feeds, without a final one.
std::string brand(int width, bool color);

// The one line of first steps, for a signed-in or a signed-out account.
std::string hint(bool signed_out, bool color);

tui::LineInputStyles input_styles(bool color);

// The echo of a handled line: the prompt as the prompt is drawn, then the line.
std::string prompt_line(std::string_view prompt, std::string_view line, bool color);

// The live area: the connecting line during start-up (no cursor), otherwise
// the input line and, below it, the candidate list while one is shown. The
// cursor is the input's own, and hidden while the input is blurred.
tui::View live_view(bool startup, const tui::LineInput& input, const CompletionState& completion, bool color,
                    int width);

}  // namespace vorn::shell
