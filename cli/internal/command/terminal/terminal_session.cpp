#include "internal/command/terminal/terminal_session.hpp"

#include <optional>
#include <thread>
#include <utility>

#include "internal/command/presentation.hpp"
#include "internal/command/shell_quote.hpp"
#include "internal/output/output.hpp"
#include "platform/console/console.hpp"

namespace vorn::command {

std::function<void()> watch_resize(std::function<TerminalSize()> size, TerminalInput& queue,
                                   std::chrono::milliseconds every) {
  auto stop = Context::background().with_cancel();
  // Read before the thread starts: a change made while it is still being
  // scheduled would otherwise become its starting point and never be reported.
  const TerminalSize first = size();
  auto task = std::make_shared<std::thread>([size = std::move(size), &queue, every, stop, first] {
    TerminalSize last = first;
    while (!stop.wait_for(every)) {
      const TerminalSize now = size();
      if (now.columns < 1 || now.rows < 1) continue;
      if (now.columns == last.columns && now.rows == last.rows) continue;
      last = now;
      // One pending event is enough: the connection reads the size when it
      // handles it, so a change folded into it is not lost.
      queue.push_resize();
    }
  });
  return [stop, task] {
    stop.cancel();
    if (task->joinable()) task->join();
  };
}

namespace {

using Clock = Context::Clock;

// The console size as read, 0 by 0 when it cannot be: the watcher skips such
// readings, while a connection falls back to 80 by 24 through terminal_size.
TerminalSize read_size(int fd) {
  auto s = console::size(fd);
  if (!s || s->columns < 1 || s->rows < 1) return TerminalSize{0, 0};
  return TerminalSize{static_cast<std::uint32_t>(s->columns), static_cast<std::uint32_t>(s->rows)};
}

struct Loop {
  const Context& ctx;
  const api::Client& client;
  const Dependencies& deps;
  const TerminalSessionSeams& seams;
  int input_fd;
  std::function<TerminalSize()> raw_size;
  io::Writer* remote_out;
  std::string computer;
  std::string session_id;
  std::string address;
  std::function<void()> on_attach;
  // Completes the progress line when it is still live, before the loop writes
  // to standard error.
  std::function<void()> settle;

  void notice(const std::string& text) {
    settle();
    (void)deps.err->write(text);
  }

  Result<int> run() {
    console::CancelableReader reader(input_fd);
    TerminalInput input;
    auto stop = Context::background().with_cancel();
    std::thread input_task([&] { read_terminal_input(reader, input, stop); });
    // No read of standard input outlives the session: what is typed afterwards
    // belongs to the next reader of the console.
    struct StopInput {
      Context& stop;
      console::CancelableReader& reader;
      std::thread& task;
      ~StopInput() {
        stop.cancel();
        reader.cancel();
        task.join();
      }
    } stop_input{stop, reader, input_task};

    struct StopResize {
      std::function<void()> stop;
      ~StopResize() { stop(); }
    } stop_resize{watch_resize(raw_size, input, seams.resize_poll)};

    const TerminalDialer dial = seams.dial ? seams.dial : websocket_terminal_dialer();
    std::deque<std::string> unsent;
    std::size_t unsent_bytes = 0;
    std::optional<std::uint64_t> last_output_id;
    std::optional<Clock::time_point> deadline;
    auto backoff = seams.first_backoff;
    constexpr std::chrono::milliseconds kBackoffGrowth{5'000};

    for (;;) {
      auto url = terminal_websocket_url(client.base_url(), address);
      if (!url) return fail(url.error());

      TerminalConnection c;
      c.ctx = ctx;
      c.address = *url;
      c.dial = dial;
      c.out = remote_out;
      c.err = deps.err;
      c.console_size = [this] {
        const TerminalSize s = raw_size();
        return s.columns < 1 || s.rows < 1 ? TerminalSize{} : s;
      };
      c.input = &input;
      c.unsent = std::move(unsent);
      c.unsent_bytes = unsent_bytes;
      c.on_attach = on_attach;
      c.timers = seams.connection;
      TerminalOutcome o = run_terminal_connection(std::move(c));

      if (o.last_output_id) last_output_id = o.last_output_id;
      unsent = std::move(o.unsent);
      unsent_bytes = o.unsent_bytes;
      auto delay = backoff;
      if (o.attached) {
        deadline.reset();
        delay = seams.first_backoff;
      }

      const std::string shown = output::safe_text(session_id);
      switch (o.kind) {
        case TerminalOutcomeKind::kExit:
          return o.exit_code;
        case TerminalOutcomeKind::kEnded:
          notice("Terminal " + shown + " was ended.\r\n");
          return 0;
        case TerminalOutcomeKind::kError:
          settle();
          return fail(std::move(o.message));
        case TerminalOutcomeKind::kTakenOver:
          notice("Terminal " + shown + " was attached from another client.\r\n");
          return 1;
        case TerminalOutcomeKind::kDetach: {
          std::string line = "Detached terminal " + shown;
          line += o.message.empty() ? "." : ": " + output::safe_text(o.message) + ".";
          notice(line + " Resume within five minutes with:\r\n  vorn enter " +
                 output::safe_text(shell_quote(computer)) + " --session " +
                 output::safe_text(shell_quote(session_id)) + "\r\n");
          return o.exit_code;
        }
        case TerminalOutcomeKind::kDisconnect:
          break;
      }

      const auto now = Clock::now();
      if (!deadline) deadline = now + seams.reconnect_window;
      if (now > *deadline) {
        settle();
        return fail("terminal could not reconnect within five minutes");
      }
      if (ctx.wait_for(seams.shorten ? seams.shorten(delay) : delay)) return 130;

      auto ticket = resume_terminal(ctx, client, computer, session_id, last_output_id);
      backoff = delay < kBackoffGrowth ? delay * 2 : delay;
      if (ticket) {
        session_id = ticket->session_id;
        address = ticket->address;
      } else if (!retryable_api_error(ticket.error())) {
        settle();
        return fail(ticket.error());
      }
    }
  }
};

}  // namespace

Result<int> run_terminal_session(const Context& ctx, const api::Client& client, const Dependencies& deps,
                                 TerminalOptions options, const TerminalSessionSeams& seams) {
  auto* in = dynamic_cast<io::FdReader*>(deps.in);
  auto* out = dynamic_cast<io::FdWriter*>(deps.out);
  if (in == nullptr || out == nullptr) {
    return fail(output::make_error("enter requires an interactive terminal", "interactive_required", 2));
  }
  const int out_fd = out->fd();
  std::function<TerminalSize()> raw_size = seams.console_size;
  if (!raw_size) raw_size = [out_fd] { return read_size(out_fd); };
  TerminalSize size = raw_size();
  if (size.columns < 1 || size.rows < 1) size = TerminalSize{};

  const std::string& computer = options.computer;
  ElapsedLine progress =
      begin_raw_elapsed(options.progress.empty() ? "Opening " + computer : options.progress, deps);
  auto ticket = initial_terminal_ticket(ctx, client, size.columns, size.rows, computer, options.session_id,
                                        options.command, seams.ticket);
  if (!ticket) {
    progress.complete("Failed to open " + computer, false);
    return fail(ticket.error());
  }

  auto raw = console::RawMode::enter(in->fd(), console::Raw::full);
  if (!raw) {
    progress.complete("Failed to attach " + computer, false);
    return fail(raw.error());
  }
  // Declared after the progress line, so it runs first on every way out,
  // an exception included: the screen modes a remote program left on are
  // turned off on the real output, whatever received the remote bytes. The
  // sequence goes out while the raw mode, and so its signal hold, is still in
  // force: a second termination signal waits for both.
  struct Restore {
    io::Writer& out;
    console::RawMode& raw;
    ~Restore() {
      (void)out.write(kTerminalRestore);
      (void)raw.restore();
    }
  } restore{*deps.out, *raw};

  bool attached = false;
  auto settle = [&] {
    if (!attached) progress.complete("Failed to attach " + computer, false);
  };
  Loop loop{
      .ctx = ctx,
      .client = client,
      .deps = deps,
      .seams = seams,
      .input_fd = in->fd(),
      .raw_size = raw_size,
      .remote_out = options.remote_output != nullptr ? options.remote_output : deps.out,
      .computer = computer,
      .session_id = ticket->session_id,
      .address = ticket->address,
      .on_attach =
          [&] {
            if (attached) return;
            attached = true;
            progress.complete("Ready " + computer + " \xC2\xB7 Ctrl-] detaches", true);
          },
      .settle = settle,
  };
  auto result = loop.run();
  settle();
  return result;
}

}  // namespace vorn::command
