#include <algorithm>

#include "internal/shell/render.hpp"
#include "internal/shell/shell.hpp"

namespace vorn::shell {

namespace {

tui::Command print(std::string text) { return tui::Print{std::move(text)}; }

}  // namespace

tui::Command ShellModel::update(const tui::Message& message) {
  if (const auto* k = message.as<tui::Key>()) return key(*k);
  if (const auto* r = message.as<EntryResult>()) return entry_result(*r);
  if (const auto* r = message.as<AccountResult>()) {
    // Refreshes overlap after quick successive lines; an answer older than
    // one already shown would bring back a stale list.
    if (!r->account.loaded || r->sequence < applied_) return {};
    applied_ = r->sequence;
    apply(r->account);
    return {};
  }
  if (const auto* r = message.as<StartupResult>()) {
    startup_ = false;
    if (r->account.loaded) apply(r->account);
    if (r->output.empty()) return {};
    return print(r->output + "\n");
  }
  if (const auto* ws = message.as<tui::WindowSize>()) {
    if (ws->columns > 0) width_ = ws->columns;
    resize_input();
    return {};
  }
  if (const auto* done = message.as<CommandFinished>()) {
    if (done->quit && done->exit_code == 0) return tui::Quit{};
    if (done->refresh && options_.discover) return refresh();
    return {};
  }
  completion_.reset();
  return {};
}

// During a question the prompt is the question's: the new state waits for
// the next restore.
void ShellModel::apply(const AccountState& account) {
  computers_ = account.computers;
  signed_out_ = account.signed_out;
  if (!pending_) restore_prompt();
}

tui::Command ShellModel::refresh() {
  const std::uint64_t sequence = ++refreshes_;
  return tui::Task{[discover = options_.discover, sequence](const Context& ctx) -> tui::Message {
    return AccountResult{discover(ctx), sequence};
  }};
}

tui::Command ShellModel::key(const tui::Key& k) {
  if (startup_) {
    if (k.is_ctrl('c')) return tui::Quit{};
    return {};
  }
  const bool blurred = !input_.focused();
  // A validation in flight: nothing may run or enter over it.
  if (blurred && (k.is(tui::KeyKind::up) || k.is(tui::KeyKind::down) || k.is(tui::KeyKind::enter) ||
                  k.is(tui::KeyKind::tab))) {
    return {};
  }
  // Shift-Tab has no binding here: it leaves the line and an open list alone,
  // rather than reaching the widget as a key that closes the list.
  if (k.kind == tui::KeyKind::backtab) return {};
  if (update_completion(completion_, input_, k)) return {};

  if (k.is(tui::KeyKind::up) || k.is(tui::KeyKind::down)) {
    if (!pending_) history_move(k.is(tui::KeyKind::up) ? -1 : 1);
    return {};
  }
  if (k.is(tui::KeyKind::enter)) return submit();
  if (k.is_ctrl('c')) {
    if (blurred) {
      ++operation_;
      input_.focus();
      reset_input();
      restore_prompt();
      return print("^C");
    }
    if (pending_) {
      pending_.reset();
      reset_input();
      restore_prompt();
      return print("^C");
    }
    if (!input_.empty()) {
      std::string line = prompt_line(input_.prompt(), input_.value(), options_.color) + "^C";
      reset_input();
      completion_.reset();
      return print(std::move(line));
    }
    return print("^C");
  }
  if (k.is_ctrl('d') && input_.empty()) {
    if (pending_) {
      pending_.reset();
      restore_prompt();
      return print("cancelled");
    }
    return tui::Quit{};
  }
  if (k.is_ctrl('l')) return tui::ClearScreen{};
  if (k.is_ctrl('u')) {
    reset_input();
    completion_.reset();
    return {};
  }
  completion_.reset();
  input_.update(k);
  return {};
}

void ShellModel::history_move(int step) {
  if (history_.empty()) return;
  const auto size = static_cast<long>(history_.size());
  const long position = std::clamp(static_cast<long>(cursor_) + step, 0L, size);
  cursor_ = static_cast<std::size_t>(position);
  if (position == size) {
    reset_input();
  } else {
    input_.set_value(history_[cursor_]);
  }
}

}  // namespace vorn::shell
