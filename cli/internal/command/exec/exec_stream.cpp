/*
 * Runs a command on a computer over a streamed HTTP reply and turns its newline-delimited JSON
 * frames into output and an exit status. stream_execution posts the request, reads the body line
 * by line under a size cap, parses each non-blank line into one reused OutputFrame and hands it to
 * write_execution_frame, which checks the frame and writes it through one shared FrameWriter. Each
 * exit or error frame records a status, a later one replaces an earlier one, and reading goes on
 * until the body ends. Failures pass through stream_failure, whose output channel depends on
 * whether any frame was handled, and remote codes become process statuses through
 * remote_exit_status.
 */
#include "internal/command/exec/exec_stream.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/stream_error.hpp"
#include "platform/core/env.hpp"
#include "platform/net/http.hpp"

namespace vorn::command {

namespace {

// Used both for lines that do not parse and for frames that fail their checks, so a JSON reader
// sees one wording for any broken stream.
constexpr std::string_view kInvalidNdjson = "server returned invalid NDJSON";

// The frame's timestamp is carried over only when it has one.
void add_timestamp(json::Value& record, const std::string& timestamp) {
  if (!timestamp.empty()) record.set("timestamp", timestamp);
}

// Each byte goes through unsigned char before std::tolower, which is what the function requires;
// the not-running match below uses this to ignore letter case.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// A value that fits an int is returned as it is, including negatives and values above 255. A wider
// value keeps only its low byte, and a low byte of 0 becomes 1 so that it cannot read as success:
// 2^32 has low byte 0 and gives 1, while 2^32 + 3 gives 3.
int remote_exit_status(std::int64_t exit_code) {
  if (exit_code >= INT_MIN && exit_code <= INT_MAX) return static_cast<int>(exit_code);
  int low = static_cast<int>(static_cast<std::uint64_t>(exit_code) & 0xff);
  return low != 0 ? low : 1;
}

// Only an api::Error whose message contains the phrase in any letter case is rewritten. The copy
// keeps the error's code and other fields and replaces only the message, so "Computer is NOT
// running" with code conflict still reports conflict. Any other error comes back unchanged.
vorn::Error clearer_execution_error(const vorn::Error& err, std::string_view computer) {
  const auto* api_err = err.find<api::Error>();
  if (api_err == nullptr || lower(api_err->message).find("computer is not running") == std::string::npos) return err;
  api::Error copy = *api_err;
  copy.message = "computer is not running; run vorn start " + std::string(computer) + " first";
  return api::make_error(std::move(copy));
}

// Before any frame was handled, or in human mode, the failure is an ordinary api::Error that
// carries code and status to the dispatch. Once JSON frames are on standard output, the failure is
// written there as one more error frame and only the bare exit status goes up, unless that write
// itself fails.
vorn::Error stream_failure(const output::Writer& out, bool started, std::string_view code, int status,
                           std::string_view message) {
  if (out.json() && started) {
    if (auto st = out.json_value(error_frame(code, message)); !st) return st.error();
    return output::exit_error(status);
  }
  return api::make_error(std::string(message), code, status);
}

Result<FrameOutcome> write_execution_frame(const output::Writer& out, OutputFrame& output_frame, FrameWriter& writer) {
  json::Value& frame = output_frame.value;
  // Type and timestamp are checked on every frame before the type is dispatched, so a non-string
  // timestamp such as 5 fails an otherwise valid output frame.
  auto type = api::string(json::member_or_null(frame, "type"), "response.type");
  if (!type) return fail(type.error());
  auto timestamp = optional_string(frame.find("timestamp"), "response.timestamp");
  if (!timestamp) return fail(timestamp.error());

  // A pid frame is not terminal and prints nothing in human mode; the caller ignores its status of
  // 1.
  if (*type == "pid") {
    auto pid = response_integer(frame.find("pid"), "response.pid");
    if (!pid) return fail(pid.error());
    if (out.json()) {
      json::Value record = json::Value::record({{"type", "pid"}, {"pid", *pid}});
      add_timestamp(record, *timestamp);
      if (auto st = out.json_value(record); !st) return fail(st.error());
    }
    return FrameOutcome{false, 1};
  }
  // An exit frame is terminal, with the remote code as its status; in JSON mode success is true
  // only for code 0.
  if (*type == "exit") {
    auto code = response_integer(frame.find("exit_code"), "response.exit_code");
    if (!code) return fail(code.error());
    auto signal = optional_string(frame.find("signal"), "response.signal");
    if (!signal) return fail(signal.error());
    if (out.json()) {
      json::Value record = json::Value::record({{"type", "exit"}, {"exit_code", *code}});
      if (!signal->empty()) record.set("signal", *signal);
      add_timestamp(record, *timestamp);
      record.set("success", *code == 0);
      record.set("executed", true);
      if (auto st = out.json_value(record); !st) return fail(st.error());
    }
    return FrameOutcome{true, *code};
  }
  // In human mode the server's error frame becomes this call's failure with status 1 and ends the
  // stream at once. In JSON mode it is written as an error frame and counts as a terminal frame
  // with status 1, and reading goes on.
  if (*type == "error") {
    auto message = api::string(json::member_or_null(frame, "error"), "response.error");
    if (!message) return fail(message.error());
    auto code = api::string(json::member_or_null(frame, "code"), "response.code");
    if (!code) return fail(code.error());
    if (!out.json()) return fail(api::make_error(*message, *code, 1));
    if (auto st = out.json_value(error_frame(*code, *message)); !st) return fail(st.error());
    return FrameOutcome{true, 1};
  }
  // In JSON mode both stdout and stderr frames go to remote standard output as typed lines, so a
  // reader gets one ordered stream. In human mode the text goes raw to the matching stream with no
  // newline added.
  if (*type == "stdout" || *type == "stderr") {
    json::Value* text = frame.find(*type);
    if (text == nullptr || !text->is_string()) return fail(invalid_response("response." + *type));
    if (out.json()) {
      // Moved, not copied: output frames are the bulk of a stream. A lent chunk
      // moves as its empty stand-in and is written from the line.
      json::Value record = json::Value::record({{"type", *type}});
      record.set(*type, std::move(*text));
      add_timestamp(record, *timestamp);
      writer.start(out.remote_stdout());
      if (auto st = writer.add_object(record, output_frame.lent); !st) return fail(st.error());
      if (auto st = writer.add("\n"); !st) return fail(st.error());
    } else {
      writer.start(*type == "stdout" ? out.remote_stdout() : out.remote_stderr());
      if (auto st = writer.add_text(output_frame, *type); !st) return fail(st.error());
    }
    if (auto st = writer.finish(); !st) return fail(st.error());
    return FrameOutcome{false, 1};
  }
  // Any other type, for example progress, is rejected as an invalid response rather than skipped.
  return fail(invalid_response("response.type"));
}

Status stream_execution(const Context& ctx, const api::Client& client, const output::Writer& out,
                        const json::Value& body, std::string_view computer) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  auto reply = client.stream(ctx, "POST", *path + "/exec/stream", body);
  if (!reply) return fail(clearer_execution_error(reply.error(), computer));
  // Owned here so that the body closes, and the connection goes back, on every
  // way out of the loop.
  std::unique_ptr<api::Body> stream = std::move(*reply);

  net::LineReader lines(*stream, kMaxFrameLine);
  // Both kept for the stream: the frame's lent chunks point into the line, which
  // stays in the reader's buffer until the next line is asked for.
  OutputFrame frame;
  FrameWriter writer;
  bool started = false;
  bool terminal = false;
  // Starts at 1 but is read only after a terminal frame has set it.
  std::int64_t status = 1;
  for (;;) {
    auto line = lines.next_view();
    // After cancellation, a read failure is reported as interrupted with status 130, whatever the
    // reader's own error was. Any other read failure, including a line longer than kMaxFrameLine,
    // becomes network_error with status 1.
    if (!line) {
      if (ctx.done()) {
        return fail(stream_failure(out, started, output::code::kInterrupted, 130, "command interrupted"));
      }
      const auto* api_err = line.error().find<api::Error>();
      std::string message = api_err != nullptr ? api_err->message : line.error().text();
      return fail(stream_failure(out, started, output::code::kNetworkError, 1, message));
    }
    // An empty optional means the body ended without error.
    if (!line->has_value()) break;
    if (trim_space(**line).empty()) continue;

    // Text that is not JSON, or JSON that is not an object such as [1], fails here. Before the
    // first handled frame this is an ordinary error; after it, it is an error frame on standard
    // output.
    if (!parse_output_frame(**line, frame) || !frame.value.is_object()) {
      return fail(stream_failure(out, started, output::code::kInvalidResponse, 1, kInvalidNdjson));
    }
    auto handled = write_execution_frame(out, frame, writer);
    if (!handled) {
      const auto* api_err = handled.error().find<api::Error>();
      // The match is by code, so a human-mode server error frame whose own code is
      // invalid_response is also reported with the NDJSON message.
      if (api_err != nullptr && api_err->code == output::code::kInvalidResponse) {
        // A frame that fails its checks is a broken stream even as the first line:
        // a JSON reader must see it on standard output.
        return fail(stream_failure(out, true, output::code::kInvalidResponse, 1, kInvalidNdjson));
      }
      // Other failures, including a human-mode error frame, pass up unchanged.
      return fail(handled.error());
    }
    // Set only after a frame is handled, so stream_failure can tell whether JSON output has begun.
    started = true;
    // Reading continues after a terminal frame, and a later exit or error frame replaces the
    // status.
    if (handled->terminal) {
      terminal = true;
      status = handled->status;
    }
  }
  if (!terminal) {
    return fail(stream_failure(out, started, output::code::kInvalidResponse, 1,
                               "command stream ended before exit or error frame"));
  }
  if (status == 0) return ok();
  return fail(output::exit_error(remote_exit_status(status)));
}

}  // namespace vorn::command
