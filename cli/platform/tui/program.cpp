/*
 * Runs the model on one thread while a reader thread, a window-size thread and one thread per task
 * post entries to a shared queue whose eventfd wakes the loop. run takes the terminal, executes
 * init's command and sends the window size. It then repeats: draw the frame unless it is
 * unchanged, wait for the queue or the context's end, and handle each entry taken until a Quit is
 * executed. Bytes printed above the live area collect in pending_ and go out in the same write as
 * the next frame. Loop's destructor gives the terminal back and joins the threads, whichever way
 * run returns.
 */
#include "platform/tui/program.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/console/console.hpp"
#include "platform/sys/signals.hpp"
#include "platform/tui/screen.hpp"

namespace vorn::tui {

// Empty commands are dropped. No steps, or only empty ones, give the empty command; one kept step
// is returned unwrapped; nested sequences stay nested.
Command sequence(std::vector<Command> steps) {
  std::vector<Command> kept;
  for (auto& step : steps) {
    if (!step.none()) kept.push_back(std::move(step));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return std::move(kept.front());
  return Sequence{std::move(kept)};
}

namespace {

// What the loop's threads hand to the loop.
struct KeysRead {
  std::vector<Key> keys;
};
struct Resized {};
struct TaskDone {
  // Matches the key in tasks_, so the loop can join and drop that task's thread.
  std::uint64_t id = 0;
  Message result;
  // Set when the task threw; handle turns it into the loop's error.
  std::optional<std::string> failure;
};
struct ReadEnded {
  std::optional<Error> err;  // none: the input ended
};
struct Posted {
  Message message;
};
using Entry = std::variant<KeysRead, Resized, TaskDone, ReadEnded, Posted>;

// Entries from every thread, and an eventfd that turns readable while any wait.
class Queue {
 public:
  // Non-blocking, so take's read returns at once even when the counter is already zero.
  Queue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Queue() {
    if (fd_ >= 0) ::close(fd_);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void post(Entry e) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(e));
    }
    // The counter is raised only after the entry is queued, so a wake-up never comes before its
    // entry.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }

  std::deque<Entry> take() {
    std::uint64_t count = 0;
    // The read zeroes the counter before the swap. An entry posted in between is taken now, and
    // its write leaves the fd readable, so the next wait may wake to an empty batch, but no entry
    // is missed.
    [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  int fd_;
  std::mutex mu_;
  std::deque<Entry> entries_;
};

// Turns a caught exception into text for the task-failure and run error messages.
std::string what(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

class Loop {
 public:
  // tasks_ctx_ is derived from ctx with a cancel of its own; shut_down cancels it to end the tasks
  // and, through reader_ctx_, the reader.
  Loop(const Context& ctx, Model& model, int in_fd, io::Writer& out, int size_fd)
      : ctx_(ctx), model_(model), in_fd_(in_fd), out_(out), size_fd_(size_fd), tasks_ctx_(ctx.with_cancel()) {}

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The guard of every way out.
  ~Loop() { shut_down(); }

  Status run() {
    if (!queue_.ok()) return fail("terminal UI: eventfd: " + io::errno_text(errno));
    if (auto st = take(); !st) return st;
    // When the trap cannot be opened, the loop runs without size-change events; the first
    // WindowSize still comes from resize below.
    if (auto trap = sys::SignalTrap::open({SIGWINCH})) {
      winch_ = std::move(*trap);
      winch_ctx_ = ctx_.with_cancel();
      winch_thread_ = std::thread([this] {
        while (winch_->wait(*winch_ctx_)) queue_.post(Resized{});
      });
    }
    above(Screen::fresh_line(columns()));
    // init's command runs before the first WindowSize, and both come before the first frame.
    if (auto st = execute(model_.init()); !st) return st;
    if (auto st = resize(); !st) return st;
    for (;;) {
      // After Quit, the last flush only erases the frame and writes the pending prints; no new
      // frame is drawn.
      if (quit_) return flush(false);
      if (auto st = flush(true); !st) return st;
      if (auto st = wait(); !st) return st;
      for (auto& entry : queue_.take()) {
        // Entries after a Quit are dropped, even keys already read.
        if (quit_) break;
        if (auto st = handle(entry); !st) return st;
      }
    }
  }

 private:
  Status take() {
    auto raw = console::RawMode::enter(in_fd_, console::Raw::input);
    if (!raw) return fail(raw.error());
    raw_.emplace(std::move(*raw));
    if (auto st = out_.write(kTakeModes); !st) return st;
    reader_ctx_ = tasks_ctx_.with_cancel();
    // The thread gets its own copy of the context, so it stays valid after stop_reader resets
    // reader_ctx_.
    reader_ = std::thread([this, rctx = *reader_ctx_] { read_input(rctx); });
    return ok();
  }

  // The reader first, so no byte is read once the terminal changes hands.
  void stop_reader() {
    if (reader_ctx_) reader_ctx_->cancel();
    if (reader_.joinable()) reader_.join();
    reader_ctx_.reset();
  }

  // One write carries the frame's erase, any pending prints and the release sequences. The saved
  // mode is restored even when that write fails, and the write's error is returned first.
  Status give_back() {
    stop_reader();
    std::string s = screen_.erase(columns());
    s += std::exchange(pending_, {});
    s += screen_.release();
    auto written = out_.write(s);
    Status restored = raw_ ? raw_->restore() : ok();
    raw_.reset();
    if (!written) return written;
    return restored;
  }

  // Runs only once. The tasks' context is canceled before the joins, so a task that ignores
  // cancellation keeps the destructor waiting.
  void shut_down() {
    if (done_) return;
    done_ = true;
    if (raw_) (void)give_back();
    stop_reader();
    if (winch_ctx_) winch_ctx_->cancel();
    if (winch_thread_.joinable()) winch_thread_.join();
    winch_.reset();
    tasks_ctx_.cancel();
    for (auto& [id, thread] : tasks_) {
      if (thread.joinable()) thread.join();
    }
    tasks_.clear();
  }

  // Keys go to the loop as each read completes them. While the decoder waits
  // for the rest of something (an ESC that may still be Esc, a paste whose end
  // marker has not come) the next read waits no longer than it asks; when
  // nothing came, what it holds is given up on.
  void read_input(Context rctx) {
    console::CancelableReader reader(in_fd_, rctx);
    KeyDecoder decoder;
    std::array<char, 16384> buf;
    auto ended = [&](const Error& err) {
      // A failure while the reader's context is canceled is not reported; only a read that fails
      // or ends on its own tells the loop.
      if (!rctx.done()) queue_.post(ReadEnded{err});
    };
    for (;;) {
      std::vector<Key> keys;
      // A limit is given while the decoder holds part of a sequence; the wait then times out
      // instead of blocking in read.
      if (auto limit = decoder.wait_limit()) {
        auto ready = console::wait_readable(rctx, in_fd_, *limit);
        if (!ready) return ended(ready.error());
        if (!*ready) {
          decoder.expire(keys);
          if (!keys.empty()) queue_.post(KeysRead{std::move(keys)});
          continue;
        }
      }
      auto n = reader.read(buf);
      if (!n) return ended(n.error());
      // End of input: finish releases anything held and those keys are posted. ReadEnded follows
      // without an error, which handle turns into an InputEnded error.
      if (*n == 0) {
        decoder.finish(keys);
        if (!keys.empty()) queue_.post(KeysRead{std::move(keys)});
        queue_.post(ReadEnded{});
        return;
      }
      decoder.feed(std::string_view(buf.data(), *n), keys);
      if (!keys.empty()) queue_.post(KeysRead{std::move(keys)});
    }
  }

  Status wait() {
    // The second slot is the context's done fd. It is polled only when that fd exists; otherwise
    // the context's end is noticed at the next queue wake-up.
    pollfd fds[2] = {{queue_.fd(), POLLIN, 0}, {ctx_.done_fd(), POLLIN, 0}};
    for (;;) {
      if (ctx_.done()) return fail(ctx_.cause().value_or(canceled_error()));
      int n = ::poll(fds, ctx_.done_fd() >= 0 ? 2 : 1, -1);
      // EINTR, as from a signal, just polls again.
      if (n < 0 && errno != EINTR) return fail("terminal UI: poll: " + io::errno_text(errno));
      if (ctx_.done()) return fail(ctx_.cause().value_or(canceled_error()));
      // Only the queue turning readable returns; any other wake-up repeats the checks.
      if (n > 0 && fds[0].revents != 0) return ok();
    }
  }

  Status handle(Entry& entry) {
    if (auto* keys = std::get_if<KeysRead>(&entry)) {
      for (auto& key : keys->keys) {
        if (auto st = deliver(Message(std::move(key))); !st) return st;
        // Keys after the one that led to a Quit are not delivered.
        if (quit_) return ok();
      }
      return ok();
    }
    if (std::holds_alternative<Resized>(entry)) return resize();
    if (auto* done = std::get_if<TaskDone>(&entry)) {
      // The task posts only as its last step, so the join waits just for its thread to return; an
      // unknown id is skipped.
      if (auto it = tasks_.find(done->id); it != tasks_.end()) {
        it->second.join();
        tasks_.erase(it);
      }
      // A task's exception ends the whole run with its text.
      if (done->failure) return fail("terminal UI: task failed: " + *done->failure);
      if (done->result.empty()) return ok();
      return deliver(std::move(done->result));
    }
    if (auto* ended = std::get_if<ReadEnded>(&entry)) {
      if (ended->err) return fail(*ended->err);
      return fail(Error::with(InputEnded{}, "terminal input ended"));
    }
    return deliver(std::move(std::get<Posted>(entry).message));
  }

  Status deliver(const Message& message) {
    return execute(model_.update(message));
  }

  Status resize() {
    auto size = console::size(size_fd_);
    // When the size cannot be read, the model gets 0 columns and 0 rows.
    WindowSize ws{size ? size->columns : 0, size ? size->rows : 0};
    return deliver(Message(ws));
  }

  // The empty command does nothing. A Sequence runs its steps in order and stops at the first
  // failure or after a Quit.
  Status execute(Command command) {
    auto& v = command.value();
    if (auto* p = std::get_if<Print>(&v)) {
      above(p->text);
      above("\n");
    } else if (std::holds_alternative<ClearScreen>(v)) {
      above(kClearScreen);
    } else if (std::holds_alternative<Quit>(v)) {
      quit_ = true;
    } else if (auto* t = std::get_if<Task>(&v)) {
      spawn(std::move(t->run));
    } else if (auto* h = std::get_if<HandOver>(&v)) {
      return hand_over(*h);
    } else if (auto* s = std::get_if<Sequence>(&v)) {
      for (auto& step : s->steps) {
        if (auto st = execute(std::move(step)); !st) return st;
        if (quit_) break;
      }
    }
    return ok();
  }

  void spawn(std::function<Message(const Context&)> fn) {
    if (!fn) return;
    // Ids start at 1 and only grow, so each TaskDone names one entry of tasks_.
    const std::uint64_t id = ++next_task_;
    tasks_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
      TaskDone done{.id = id};
      try {
        // Every task gets tasks_ctx_, which outlives it because shut_down joins all tasks.
        done.result = fn(tasks_ctx_);
      } catch (...) {
        done.failure = what(std::current_exception());
      }
      queue_.post(std::move(done));
    }));
  }

  Status hand_over(HandOver& h) {
    if (auto st = give_back(); !st) return st;
    // run executes on the loop's thread while nothing reads the input; a missing run gives an
    // empty result.
    Message result = h.run ? h.run() : Message();
    if (auto st = take(); !st) return st;
    above(Screen::fresh_line(columns()));
    // Resized is posted before the result, so update sees the new WindowSize first. Both are
    // handled after the rest of the current batch.
    queue_.post(Resized{});
    if (!result.empty()) queue_.post(Posted{std::move(result)});
    return ok();
  }

  // 0 when the size cannot be read.
  int columns() const {
    auto size = console::size(size_fd_);
    return size ? size->columns : 0;
  }

  // Bytes that go out above the live area: the frame is erased before the first.
  void above(std::string_view bytes) {
    // Only the first bytes since the last flush or give-back put the erase in front, because both
    // empty pending_.
    if (pending_.empty()) pending_ = screen_.erase(columns());
    pending_ += bytes;
  }

  // One write: the old frame erased, what was printed meanwhile, the new frame.
  // A frame like the last one, with nothing printed, is not written again.
  Status flush(bool frame) {
    auto size = console::size(size_fd_);
    const int cols = size ? size->columns : 0;
    const int rows = size ? size->rows : 0;
    std::optional<View> view;
    if (frame) {
      view = model_.view();
      // A frame is skipped only if one was drawn, nothing is pending, the size is unchanged and
      // the text and cursor match the last frame. The cursor's fields are compared only when both
      // frames have a cursor.
      const bool same = last_ && screen_.drawn() && pending_.empty() && cols == last_columns_ && rows == last_rows_ &&
                        view->text == last_->text && view->cursor.has_value() == last_->cursor.has_value() &&
                        (!view->cursor || (view->cursor->row == last_->cursor->row &&
                                           view->cursor->column == last_->cursor->column &&
                                           view->cursor->color == last_->cursor->color));
      if (same) return ok();
    }
    // With frame false, as in the final flush, the live area is erased and the pending prints
    // written, with no new frame.
    std::string s = screen_.erase(cols);
    s += std::exchange(pending_, {});
    if (view) {
      s += screen_.draw(*view, cols, rows);
      last_ = std::move(view);
      last_columns_ = cols;
      last_rows_ = rows;
    }
    // When there is nothing to erase, print or draw, nothing is written.
    if (s.empty()) return ok();
    return out_.write(s);
  }

  const Context& ctx_;
  Model& model_;
  int in_fd_;
  io::Writer& out_;
  int size_fd_;
  Context tasks_ctx_;
  Queue queue_;
  Screen screen_;
  // Set while the terminal is taken; give_back empties it, which tells shut_down whether a
  // give-back is still owed.
  std::optional<console::RawMode> raw_;
  std::optional<Context> reader_ctx_;
  std::thread reader_;
  std::unique_ptr<sys::SignalTrap> winch_;
  std::optional<Context> winch_ctx_;
  std::thread winch_thread_;
  // Threads of running tasks by id, each dropped when its TaskDone is handled.
  std::map<std::uint64_t, std::thread> tasks_;
  std::uint64_t next_task_ = 0;
  // Bytes for above the live area, starting with the frame's erase.
  std::string pending_;
  std::optional<View> last_;
  int last_columns_ = 0;
  int last_rows_ = 0;
  bool quit_ = false;
  bool done_ = false;
};

}  // namespace

Status run(const Context& ctx, Model& model, io::Reader& in, io::Writer& out) {
  // The input must be a file-descriptor reader on a terminal. The output only decides where the
  // size is read: it is preferred when it is a terminal.
  auto* fd_in = dynamic_cast<io::FdReader*>(&in);
  if (fd_in == nullptr || !console::is_terminal(fd_in->fd())) return fail("terminal UI: input is not a terminal");
  int size_fd = fd_in->fd();
  if (auto* fd_out = dynamic_cast<io::FdWriter*>(&out); fd_out != nullptr && console::is_terminal(fd_out->fd())) {
    size_fd = fd_out->fd();
  }
  // An already-ended context fails before the terminal is touched.
  if (ctx.done()) return fail(ctx.cause().value_or(canceled_error()));
  try {
    Loop loop(ctx, model, fd_in->fd(), out, size_fd);
    return loop.run();
  } catch (...) {
    // The loop's destructor has given the terminal back by now.
    return fail("terminal UI: " + what(std::current_exception()));
  }
}

}  // namespace vorn::tui
