/*
 * Builds the shell's fixed texts and its live area. Each piece of text is chosen first and then
 * passed through styled, which applies a style only when colour is on, so the same text comes out
 * with or without escape bytes. brand and hint are drawn once at the start. live_view stacks the
 * input line, with the input's cursor, over the completion list.
 */
#include "internal/shell/render.hpp"

#include <array>

#include "platform/style/style.hpp"

namespace vorn::shell {

namespace {

// Fixed text: nothing is measured from the terminal but whether it fits.
constexpr std::array<std::string_view, 7> kWordmark = {
    "██╗   ██╗ ██████╗ ██████╗ ███╗   ██╗",
    "██║   ██║██╔═══██╗██╔══██╗████╗  ██║",
    "██║   ██║██║   ██║██████╔╝██╔██╗ ██║",
    "╚██╗ ██╔╝██║   ██║██╔══██╗██║╚██╗██║",
    " ╚████╔╝ ╚██████╔╝██║  ██║██║ ╚████║",
    "  ╚═══╝   ╚═════╝ ╚═╝  ╚═╝╚═╝  ╚═══╝",
    "                           COMPUTERS",
};

// One colour per wordmark row, matched by index, so its length must equal kWordmark's.
constexpr std::array<std::string_view, 7> kWordmarkColors = {"#A78BFA", "#8B5CF6", "#6366F1", "#3B82F6",
                                                             "#146EF5", "#1E3A8A", "#FFD84D"};

// The wordmark rows are 36 columns wide; below 40 columns brand gives the plain name instead.
constexpr int kWordmarkWidth = 40;

style::Style accent_bold() { return style::Style{.foreground = std::string(kAccent), .bold = true}; }
style::Style muted() { return style::Style{.foreground = std::string(kMuted)}; }

std::string styled(const style::Style& s, std::string_view text, bool color) {
  return color ? s.render(text) : std::string(text);
}

}  // namespace

std::string brand(int width, bool color) {
  if (width < kWordmarkWidth) return styled(accent_bold(), "Vorn Computers", color);
  std::string out;
  for (std::size_t i = 0; i < kWordmark.size(); ++i) {
    if (i > 0) out += "\n";
    // Each row is styled on its own, so every line opens and resets its own escapes and no colour
    // runs across a line feed.
    out += styled(style::Style{.foreground = std::string(kWordmarkColors[i]), .bold = true}, kWordmark[i], color);
  }
  return out;
}

std::string hint(bool signed_out, bool color) {
  struct Part {
    bool accent;
    std::string_view text;
  };
  // Plain parts in the muted style alternate with accented commands and keys.
  static constexpr std::array<Part, 8> kSignedIn = {{{false, "Start with  "},
                                                     {true, "ls"},
                                                     {false, "  \u00B7 enter  "},
                                                     {true, "cd <computer>"},
                                                     {false, "  \u00B7 complete  "},
                                                     {true, "Tab"},
                                                     {false, "  \u00B7 explain  "},
                                                     {true, "help"}}};
  static constexpr std::array<Part, 4> kSignedOut = {{{false, "Sign in  "},
                                                      {true, "login --email <address>"},
                                                      {false, "  \u00B7 sign up  "},
                                                      {true, "signup --email <address>"}}};
  std::string out;
  auto add = [&](const Part& p) { out += styled(p.accent ? accent_bold() : muted(), p.text, color); };
  if (signed_out) {
    for (const auto& p : kSignedOut) add(p);
  } else {
    for (const auto& p : kSignedIn) add(p);
  }
  return out;
}

tui::LineInputStyles input_styles(bool color) {
  // Default styles carry no attributes and an empty cursor colour, so nothing is drawn styled.
  if (!color) return {};
  return tui::LineInputStyles{
      .prompt = accent_bold(),
      .text = {},
      .placeholder = muted(),
      .ghost = muted(),
      .cursor_color = std::string(kAccent),
  };
}

std::string prompt_line(std::string_view prompt, std::string_view line, bool color) {
  // Only the prompt is styled; the echoed line is copied as typed.
  return styled(accent_bold(), prompt, color) + std::string(line);
}

tui::View live_view(bool startup, const tui::LineInput& input, const CompletionState& completion, bool color,
                    int width) {
  // During start-up only the connecting line shows, with no cursor, whatever the input holds.
  if (startup) return tui::View{styled(muted(), kConnecting, color), std::nullopt};
  auto line = input.view();
  tui::View view{std::move(line.text), std::nullopt};
  // No column means no cursor, as while the input is blurred. The cursor is on row 0 because the
  // input line is the view's first line.
  if (line.column) view.cursor = tui::Cursor{0, *line.column, input.styles().cursor_color};
  // The list's view is empty while it is hidden, so no blank line is added then.
  if (auto list = completion.view(color, width); !list.empty()) view.text += "\n" + list;
  return view;
}

}  // namespace vorn::shell
