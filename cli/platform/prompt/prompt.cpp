#include "platform/prompt/prompt.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/console/console.hpp"
#include "platform/style/style.hpp"
#include "platform/tui/keys.hpp"

namespace vorn::prompt {

namespace {

using style::kHideCursor;
using style::kShowCursor;
// A paste arrives marked, so its line breaks are not taken for Enter.
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte-at-a-time input, so a prompt never takes bytes meant for whatever reads
// the stream after it (the next prompt, or a command's own reading).
class Source {
 public:
  Source(const Context& ctx, const Terminal& term, int fd) : ctx_(ctx), term_(term), fd_(fd) {}

  // The next byte; nullopt at the end of the input.
  Result<std::optional<char>> byte() {
    char c = 0;
    std::span<char> one(&c, 1);
    Result<std::size_t> n = 0;
    if (fd_ >= 0) {
      n = console::read(ctx_, fd_, one);
    } else {
      if (ctx_.done()) return fail(*ctx_.err());
      if (term_.in == nullptr) return std::optional<char>();
      n = term_.in->read(one);
    }
    if (!n) return fail(n.error());
    if (*n == 0) return std::optional<char>();
    return std::optional<char>(c);
  }

  // Whether input (or its end) arrives within `wait`. A reader without a
  // descriptor cannot be waited on, and its next read is taken as ready.
  Result<bool> ready_within(std::chrono::milliseconds wait) {
    if (fd_ < 0) return true;
    return console::wait_readable(ctx_, fd_, wait);
  }

  // One line without its line end; nullopt when the input ended before any byte.
  Result<std::optional<std::string>> line() {
    std::string text;
    bool any = false;
    for (;;) {
      auto b = byte();
      if (!b) return fail(b.error());
      if (!*b) {
        if (!any) return std::optional<std::string>();
        break;
      }
      any = true;
      if (**b == '\n') break;
      text.push_back(**b);
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return std::optional<std::string>(std::move(text));
  }

 private:
  const Context& ctx_;
  const Terminal& term_;
  int fd_;
};

// What a live prompt does with a key; everything else is `other`.
enum class K { text, paste, enter, up, down, left, right, tab, backtab, backspace, del, home, end, kill_line, kill_word, esc, ctrl_c, eof, other };

struct Key {
  K kind;
  std::string text;  // text: one code point; paste: what to insert
};

// A paste as one line: up to its first line break (as a line read line by
// line ends there), a tab as a blank.
std::string first_line(std::string_view pasted) {
  std::string out(pasted.substr(0, pasted.find_first_of("\r\n")));
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

Key prompt_key(tui::Key key) {
  using tui::KeyKind;
  if (key.alt) {
    // Alt and an arrow is still the arrow; Alt and anything else means nothing here.
    switch (key.kind) {
      case KeyKind::up: return Key{K::up, {}};
      case KeyKind::down: return Key{K::down, {}};
      case KeyKind::left: return Key{K::left, {}};
      case KeyKind::right: return Key{K::right, {}};
      default: return Key{K::other, {}};
    }
  }
  switch (key.kind) {
    case KeyKind::text: return Key{K::text, std::move(key.text)};
    case KeyKind::paste: return Key{K::paste, first_line(key.text)};
    case KeyKind::enter: return Key{K::enter, {}};
    case KeyKind::tab: return Key{K::tab, {}};
    case KeyKind::backtab: return Key{K::backtab, {}};
    case KeyKind::backspace: return Key{K::backspace, {}};
    case KeyKind::del: return Key{K::del, {}};
    case KeyKind::esc: return Key{K::esc, {}};
    case KeyKind::up: return Key{K::up, {}};
    case KeyKind::down: return Key{K::down, {}};
    case KeyKind::left:
    case KeyKind::ctrl_left: return Key{K::left, {}};
    case KeyKind::right:
    case KeyKind::ctrl_right: return Key{K::right, {}};
    case KeyKind::home: return Key{K::home, {}};
    case KeyKind::end: return Key{K::end, {}};
    case KeyKind::ctrl:
      switch (key.ctrl) {
        case 'c': return Key{K::ctrl_c, {}};
        case 'd': return Key{K::eof, {}};
        case 'h': return Key{K::backspace, {}};
        case 'a': return Key{K::home, {}};
        case 'e': return Key{K::end, {}};
        case 'b': return Key{K::left, {}};
        case 'f': return Key{K::right, {}};
        case 'n': return Key{K::down, {}};
        case 'p': return Key{K::up, {}};
        case 'u': return Key{K::kill_line, {}};
        case 'w': return Key{K::kill_word, {}};
        default: return Key{K::other, {}};
      }
    case KeyKind::ctrl_delete:
    case KeyKind::cursor_position: return Key{K::other, {}};
  }
  return Key{K::other, {}};
}

// A live prompt's keys: the terminal's bytes, read one at a time from the
// source, through the shared decoder. A byte completes at most two keys, so
// the keys waiting to be handed out stay few.
class Keys {
 public:
  explicit Keys(Source& src) : src_(src) {}

  Result<Key> next() {
    while (next_ == decoded_.size()) {
      decoded_.clear();
      next_ = 0;
      if (ended_) return Key{K::eof, {}};
      if (auto limit = decoder_.wait_limit()) {
        // An ESC that the next byte may still turn into a sequence, or a paste
        // whose end marker may still come.
        auto ready = src_.ready_within(*limit);
        if (!ready) return fail(ready.error());
        if (!*ready) {
          decoder_.expire(decoded_);
          continue;
        }
      }
      auto b = src_.byte();
      if (!b) return fail(b.error());
      if (!*b) {
        decoder_.finish(decoded_);
        ended_ = true;
        continue;
      }
      decoder_.feed(std::string_view(&**b, 1), decoded_);
    }
    return prompt_key(std::move(decoded_[next_++]));
  }

 private:
  Source& src_;
  tui::KeyDecoder decoder_;
  std::vector<tui::Key> decoded_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

// A live prompt's hold on the terminal: raw input and a hidden cursor while it
// lasts, both given back on every way out.
class Live {
 public:
  static Result<std::unique_ptr<Live>> start(const Terminal& term, int in_fd, int out_fd, bool hide_cursor) {
    auto raw = console::RawMode::enter(in_fd, console::Raw::input);
    if (!raw) return fail(raw.error());
    std::unique_ptr<Live> live(new Live(std::move(*raw), *term.out, out_fd));
    std::string modes(kPasteOn);
    if (hide_cursor) modes += kHideCursor;
    if (auto st = live->out_.write(modes); !st) return fail(st.error());
    live->paste_on_ = true;
    live->cursor_hidden_ = hide_cursor;
    return live;
  }

  ~Live() {
    std::string modes;
    if (paste_on_) modes += kPasteOff;
    if (cursor_hidden_) modes += kShowCursor;
    if (!modes.empty()) (void)out_.write(modes);
  }

  // Replaces the block drawn last with these lines and leaves the cursor on
  // line `cursor_line` at column `cursor_col` (the last line's end when -1).
  Status draw(const std::vector<std::string>& lines, int cursor_line = -1, int cursor_col = 0) {
    const int width = out_fd_ >= 0 ? console::width(out_fd_) : 0;
    std::string s = erase();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) s += "\n";
      // Never let a line wrap: the redraw counts one terminal row per line.
      s += width > 0 ? style::truncate(lines[i], width - 1) : lines[i];
    }
    const int last = static_cast<int>(lines.size()) - 1;
    if (cursor_line < 0 || cursor_line > last) {
      row_ = last;
    } else {
      if (last - cursor_line > 0) s += "\x1b[" + std::to_string(last - cursor_line) + "A";
      s += "\r";
      if (width > 0) cursor_col = std::min(cursor_col, width - 1);
      if (cursor_col > 0) s += "\x1b[" + std::to_string(cursor_col) + "C";
      row_ = cursor_line;
    }
    drawn_ = true;
    return out_.write(s);
  }

  // Clears the block and leaves one line in its place.
  Status finish(std::string_view line) {
    std::string s(paste_on_ ? kPasteOff : "");
    s += erase();
    s += line;
    s += "\n";
    drawn_ = false;
    paste_on_ = false;
    return out_.write(s);
  }

 private:
  Live(console::RawMode raw, io::Writer& out, int out_fd) : raw_(std::move(raw)), out_(out), out_fd_(out_fd) {}

  std::string erase() const {
    if (!drawn_) return {};
    std::string s = "\r";
    if (row_ > 0) s += "\x1b[" + std::to_string(row_) + "A";
    s += "\x1b[J";
    return s;
  }

  console::RawMode raw_;
  io::Writer& out_;
  int out_fd_;
  bool paste_on_ = false;
  bool cursor_hidden_ = false;
  bool drawn_ = false;
  int row_ = 0;  // the row of the block the cursor is on
};

struct Setup {
  int in_fd = -1;
  int out_fd = -1;
  bool live = false;
};

Setup setup(const Terminal& term) {
  Setup s;
  s.in_fd = term.input_fd;
  if (s.in_fd < 0) {
    if (auto* fd = dynamic_cast<io::FdReader*>(term.in)) s.in_fd = fd->fd();
  }
  s.out_fd = term.output_fd;
  if (s.out_fd < 0) {
    if (auto* fd = dynamic_cast<io::FdWriter*>(term.out)) s.out_fd = fd->fd();
  }
  s.live = !term.accessible && s.in_fd >= 0 && console::is_terminal(s.in_fd);
  return s;
}

Status check_streams(const Context& ctx, const Terminal& term) {
  if (term.out == nullptr || term.in == nullptr) return fail("prompt: no input or output stream");
  if (ctx.done()) return fail(*ctx.err());
  return ok();
}

std::string bold(const Terminal& term, std::string_view text) {
  if (!term.color) return std::string(text);
  return style::Style{.bold = true}.render(text);
}

std::string faint(const Terminal& term, std::string_view text) {
  if (!term.color) return std::string(text);
  return style::Style{.faint = true}.render(text);
}

// What a live prompt leaves when it ends without an answer: the question alone.
template <class T>
Result<T> end_unanswered(Live& live, std::string_view title, Error err) {
  (void)live.finish(title);
  return fail(std::move(err));
}

// ---- select ----

Result<std::string> select_live(const Context& ctx, const Terminal& term, const Setup& s, std::string_view title,
                                std::span<const Option> options, std::size_t cursor) {
  auto live = Live::start(term, s.in_fd, s.out_fd, true);
  if (!live) return fail(live.error());
  Source src(ctx, term, s.in_fd);
  Keys keys(src);
  const std::size_t n = options.size();
  for (;;) {
    std::vector<std::string> lines{bold(term, title)};
    for (std::size_t i = 0; i < n; ++i) {
      lines.push_back(i == cursor ? "> " + bold(term, options[i].label) : "  " + options[i].label);
    }
    if (term.show_help) lines.push_back(faint(term, "up/down move · enter choose · esc cancel"));
    if (auto st = (*live)->draw(lines); !st) return fail(st.error());

    auto key = keys.next();
    if (!key) return end_unanswered<std::string>(**live, title, key.error());
    switch (key->kind) {
      case K::up:
      case K::backtab: cursor = (cursor + n - 1) % n; break;
      case K::down:
      case K::tab: cursor = (cursor + 1) % n; break;
      case K::home: cursor = 0; break;
      case K::end: cursor = n - 1; break;
      case K::enter: {
        if (auto st = (*live)->finish(std::string(title) + " " + options[cursor].label); !st) return fail(st.error());
        return options[cursor].value;
      }
      case K::esc:
      case K::ctrl_c:
      case K::eof: return end_unanswered<std::string>(**live, title, aborted_error());
      case K::text:
        if (key->text == "k") cursor = (cursor + n - 1) % n;
        if (key->text == "j") cursor = (cursor + 1) % n;
        if (key->text.size() == 1 && key->text[0] >= '1' && key->text[0] <= '9') {
          auto pick = static_cast<std::size_t>(key->text[0] - '1');
          if (pick < n) cursor = pick;
        }
        break;
      default: break;
    }
  }
}

Result<std::string> select_lines(const Context& ctx, const Terminal& term, const Setup& s, std::string_view title,
                                 std::span<const Option> options, std::size_t cursor) {
  Source src(ctx, term, s.in_fd);
  std::string menu = std::string(title) + "\n";
  for (std::size_t i = 0; i < options.size(); ++i) {
    menu += std::to_string(i + 1) + ". " + options[i].label + "\n";
  }
  if (auto st = term.out->write(menu); !st) return fail(st.error());
  const std::string ask =
      "Enter a number between 1 and " + std::to_string(options.size()) + " [" + std::to_string(cursor + 1) + "]: ";
  for (;;) {
    if (auto st = term.out->write(ask); !st) return fail(st.error());
    auto line = src.line();
    if (!line) return fail(line.error());
    if (!*line) return fail(aborted_error());
    auto answer = std::string(trim_space(**line));
    if (answer.empty()) return options[cursor].value;
    std::size_t pick = 0;
    bool digits = answer.size() <= 6 && answer.find_first_not_of("0123456789") == std::string::npos;
    if (digits) pick = std::stoul(answer);
    if (digits && pick >= 1 && pick <= options.size()) return options[pick - 1].value;
    if (auto st = term.out->write("Invalid choice.\n"); !st) return fail(st.error());
  }
}

// ---- confirm ----

Result<bool> confirm_live(const Context& ctx, const Terminal& term, const Setup& s, const ConfirmSpec& spec) {
  auto live = Live::start(term, s.in_fd, s.out_fd, true);
  if (!live) return fail(live.error());
  Source src(ctx, term, s.in_fd);
  Keys keys(src);
  bool yes = spec.initial;
  auto button = [&](std::string_view label, bool chosen) {
    return chosen ? "[" + bold(term, label) + "]" : " " + std::string(label) + " ";
  };
  auto answer = [&](bool value) -> Result<bool> {
    if (auto st = (*live)->finish(spec.title + " " + (value ? spec.affirmative : spec.negative)); !st) {
      return fail(st.error());
    }
    return value;
  };
  for (;;) {
    std::vector<std::string> lines{bold(term, spec.title),
                                   "  " + button(spec.affirmative, yes) + "  " + button(spec.negative, !yes)};
    if (term.show_help) lines.push_back(faint(term, "left/right choose · enter submit · y/n answer · esc cancel"));
    if (auto st = (*live)->draw(lines); !st) return fail(st.error());

    auto key = keys.next();
    if (!key) return end_unanswered<bool>(**live, spec.title, key.error());
    switch (key->kind) {
      case K::left:
      case K::right:
      case K::tab:
      case K::backtab: yes = !yes; break;
      case K::enter: return answer(yes);
      case K::esc:
      case K::ctrl_c:
      case K::eof: return end_unanswered<bool>(**live, spec.title, aborted_error());
      case K::text: {
        auto t = lower(key->text);
        if (t == "y") return answer(true);
        if (t == "n") return answer(false);
        if (t == "h") yes = true;
        if (t == "l") yes = false;
        break;
      }
      default: break;
    }
  }
}

Result<bool> confirm_lines(const Context& ctx, const Terminal& term, const Setup& s, const ConfirmSpec& spec) {
  Source src(ctx, term, s.in_fd);
  const std::string ask = spec.title + (spec.initial ? " [Y/n] " : " [y/N] ");
  for (;;) {
    if (auto st = term.out->write(ask); !st) return fail(st.error());
    auto line = src.line();
    if (!line) return fail(line.error());
    if (!*line) return fail(aborted_error());
    auto answer = lower(trim_space(**line));
    if (answer.empty()) return spec.initial;
    if (answer == "y" || answer == "yes" || answer == lower(spec.affirmative)) return true;
    if (answer == "n" || answer == "no" || answer == lower(spec.negative)) return false;
    if (auto st = term.out->write("Please answer y or n.\n"); !st) return fail(st.error());
  }
}

// ---- input ----

std::size_t previous_boundary(const std::string& s, std::size_t pos) {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && continuation(s[pos])) --pos;
  return pos;
}

std::size_t next_boundary(const std::string& s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  ++pos;
  while (pos < s.size() && continuation(s[pos])) ++pos;
  return pos;
}

std::string masked(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!continuation(c)) out.push_back('*');
  }
  return out;
}

Status validate(const InputSpec& spec, std::string_view value) { return spec.validate ? spec.validate(value) : ok(); }

Result<std::string> input_live(const Context& ctx, const Terminal& term, const Setup& s, const InputSpec& spec) {
  auto live = Live::start(term, s.in_fd, s.out_fd, false);
  if (!live) return fail(live.error());
  Source src(ctx, term, s.in_fd);
  Keys keys(src);
  std::string value;
  std::size_t cursor = 0;  // byte offset, always at a code point boundary
  std::string problem;
  const std::string prompt = "> ";
  for (;;) {
    std::string before = spec.secret ? masked(value.substr(0, cursor)) : value.substr(0, cursor);
    std::string after = spec.secret ? masked(value.substr(cursor)) : value.substr(cursor);
    // Keep the cursor on screen: drop whole code points from the front while
    // the field is wider than the terminal.
    const int width = s.out_fd >= 0 ? console::width(s.out_fd) : 0;
    if (width > 0) {
      while (!before.empty() && style::display_width(prompt + before) >= width - 1) {
        before.erase(0, next_boundary(before, 0));
      }
    }
    std::string field = value.empty() && !spec.placeholder.empty() ? faint(term, spec.placeholder) : before + after;
    std::vector<std::string> lines{bold(term, spec.title), prompt + field};
    if (!problem.empty()) lines.push_back("✗ " + problem);
    if (term.show_help) lines.push_back(faint(term, "enter submit · esc cancel"));
    if (auto st = (*live)->draw(lines, 1, style::display_width(prompt + before)); !st) return fail(st.error());

    auto key = keys.next();
    if (!key) return end_unanswered<std::string>(**live, spec.title, key.error());
    switch (key->kind) {
      case K::text:
      case K::paste:
        value.insert(cursor, key->text);
        cursor += key->text.size();
        problem.clear();
        break;
      case K::backspace:
        if (cursor > 0) {
          auto from = previous_boundary(value, cursor);
          value.erase(from, cursor - from);
          cursor = from;
        }
        problem.clear();
        break;
      case K::del:
        if (cursor < value.size()) value.erase(cursor, next_boundary(value, cursor) - cursor);
        problem.clear();
        break;
      case K::left: cursor = previous_boundary(value, cursor); break;
      case K::right: cursor = next_boundary(value, cursor); break;
      case K::home: cursor = 0; break;
      case K::end: cursor = value.size(); break;
      case K::kill_line:
        value.erase(0, cursor);
        cursor = 0;
        problem.clear();
        break;
      case K::kill_word: {
        std::size_t from = cursor;
        while (from > 0 && value[from - 1] == ' ') --from;
        while (from > 0 && value[from - 1] != ' ') --from;
        value.erase(from, cursor - from);
        cursor = from;
        problem.clear();
        break;
      }
      case K::enter: {
        if (auto st = validate(spec, value); !st) {
          problem = st.error().text();
          break;
        }
        std::string echo = spec.secret ? spec.title : spec.title + " " + value;
        if (auto st = (*live)->finish(echo); !st) return fail(st.error());
        return value;
      }
      case K::esc:
      case K::ctrl_c:
      case K::eof: return end_unanswered<std::string>(**live, spec.title, aborted_error());
      default: break;
    }
  }
}

Result<std::string> input_lines(const Context& ctx, const Terminal& term, const Setup& s, const InputSpec& spec) {
  Source src(ctx, term, s.in_fd);
  for (;;) {
    if (auto st = term.out->write(spec.title + ": "); !st) return fail(st.error());
    std::optional<console::NoEcho> quiet;
    if (spec.secret && s.in_fd >= 0 && console::is_terminal(s.in_fd)) {
      if (auto q = console::NoEcho::enter(s.in_fd)) quiet.emplace(std::move(*q));
    }
    auto line = src.line();
    if (quiet) {
      quiet.reset();
      // The line end the user typed was not echoed either.
      if (auto st = term.out->write("\n"); !st) return fail(st.error());
    }
    if (!line) return fail(line.error());
    if (!*line) return fail(aborted_error());
    if (auto st = validate(spec, **line); !st) {
      if (auto w = term.out->write(st.error().text() + "\n"); !w) return fail(w.error());
      continue;
    }
    return std::move(**line);
  }
}

}  // namespace

Error aborted_error() { return Error::with(Aborted{}, "user aborted"); }

bool is_aborted(const Error& err) { return err.is<Aborted>(); }

bool accessible_requested(const Env& env) { return !env_get(env, "ACCESSIBLE").empty() || env_get(env, "TERM") == "dumb"; }

Result<std::string> select(const Context& ctx, const Terminal& term, std::string_view title,
                           std::span<const Option> options, std::string_view initial) {
  if (auto st = check_streams(ctx, term); !st) return fail(st.error());
  if (options.empty()) return fail("prompt: no options to choose from");
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].value == initial) {
      cursor = i;
      break;
    }
  }
  auto s = setup(term);
  return s.live ? select_live(ctx, term, s, title, options, cursor) : select_lines(ctx, term, s, title, options, cursor);
}

Result<bool> confirm(const Context& ctx, const Terminal& term, const ConfirmSpec& spec) {
  if (auto st = check_streams(ctx, term); !st) return fail(st.error());
  auto s = setup(term);
  return s.live ? confirm_live(ctx, term, s, spec) : confirm_lines(ctx, term, s, spec);
}

Result<std::string> input(const Context& ctx, const Terminal& term, const InputSpec& spec) {
  if (auto st = check_streams(ctx, term); !st) return fail(st.error());
  auto s = setup(term);
  return s.live ? input_live(ctx, term, s, spec) : input_lines(ctx, term, s, spec);
}

Result<std::vector<std::string>> group(const Context& ctx, const Terminal& term, std::span<const InputSpec> fields) {
  std::vector<std::string> values;
  values.reserve(fields.size());
  for (const auto& field : fields) {
    auto v = input(ctx, term, field);
    if (!v) return fail(v.error());
    values.push_back(std::move(*v));
  }
  return values;
}

}  // namespace vorn::prompt
