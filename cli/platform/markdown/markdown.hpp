// Markdown for the terminal.
//
// Renders CommonMark with tables and strikethrough for a dark terminal: bold
// 24-bit-coloured headings, faint code, box-drawn tables, bullets and numbers for
// nested lists, a bar beside block quotes. Text is wrapped to a width counted in
// terminal cells (East Asian wide characters take two, combining marks none,
// escape sequences none); fenced and indented code is kept line for line, however
// long its lines are. Raw HTML is shown as the text it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace vorn::markdown {

inline constexpr std::size_t kDefaultWidth = 88;

// Every line ends with a line feed.
Result<std::string> render_markdown(std::string_view markdown);
Result<std::string> render_markdown(std::string_view markdown, std::size_t width);

// The cells the text takes on a terminal. Bytes that are not UTF-8 count one each.
std::size_t display_width(std::string_view text);

// The text without its escape sequences (CSI, OSC and two-byte escapes).
std::string strip_escapes(std::string_view text);

}  // namespace vorn::markdown
