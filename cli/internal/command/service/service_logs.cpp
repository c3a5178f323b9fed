/*
 * Streams a computer's service log and writes each newline-delimited JSON frame as it arrives.
 * read_service_log drives the loop: each line is parsed, its type read, and the frame checked by
 * validate_service_log_frame. Only then is it handed to write_service_frame in JSON mode or
 * render_service_frame in human mode, which read exit_code, code and error without checking them
 * again. An exit or error frame makes the stream terminal. Without --follow, the end of the body
 * is also a normal end. Failures pass through service_log_failure and service_log_interruption,
 * whose form depends on JSON mode and on whether any frame was written yet.
 */
#include "internal/command/service/service_logs.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/exec/exec_stream.hpp"
#include "internal/command/output_frame.hpp"
#include "internal/command/stream_error.hpp"
#include "platform/core/env.hpp"
#include "platform/net/http.hpp"

namespace vorn::command {

namespace {

// Used for any line that is not a JSON object with a valid type and members.
constexpr std::string_view kInvalidFrame = "server returned an invalid service log frame";

// Checks each named member with response_integer under the path response.<member>, returning the
// first failure.
Status whole_numbers(const json::Value& frame, std::initializer_list<std::string_view> members) {
  for (std::string_view member : members) {
    if (auto n = response_integer(frame.find(member), "response." + std::string(member)); !n) return fail(n.error());
  }
  return ok();
}

// Missing members are passed as null, so whether absence is allowed is api::string's rule; the
// first failure wins.
Status texts(const json::Value& frame, std::initializer_list<std::string_view> members) {
  for (std::string_view member : members) {
    if (auto s = api::string(json::member_or_null(frame, member), "response." + std::string(member)); !s) {
      return fail(s.error());
    }
  }
  return ok();
}

Status optional_texts(const json::Value& frame, std::initializer_list<std::string_view> members) {
  for (std::string_view member : members) {
    if (auto s = optional_string(frame.find(member), "response." + std::string(member)); !s) return fail(s.error());
  }
  return ok();
}

// A non-empty string member, or none.
const std::string* nonempty(const json::Value& frame, std::string_view member) {
  const json::Value* value = frame.find(member);
  if (value == nullptr || !value->is_string() || value->as_string().empty()) return nullptr;
  return &value->as_string();
}

// Builds prefix and text in the shared FrameWriter between start and finish, stopping at the first
// step that fails.
Status write_prefixed(FrameWriter& w, io::Writer& to, const std::string& prefix, const OutputFrame& frame,
                      std::string_view member) {
  w.start(to);
  if (auto st = w.add(prefix); !st) return st;
  if (auto st = w.add_text(frame, member); !st) return st;
  return w.finish();
}

// A member the frame check found to be a whole number.
std::string whole_text(const json::Value& frame, std::string_view member) {
  const json::Value* value = frame.find(member);
  // The fallback 0 is only reached if the check was skipped; dropped_frames 3 yields "3".
  return std::to_string(value != nullptr ? value->as_int64().value_or(0) : 0);
}

}  // namespace

// The timestamp is checked for every type first. stdout and stderr frames need an id and a string
// member named after the type, possibly empty. drop needs three counts and a message, exit an id
// and exit_code with optional signal and error, and error an id, error and code. Any other type
// fails as response.type.
Status validate_service_log_frame(const json::Value& frame, std::string_view type) {
  if (auto ts = optional_string(frame.find("timestamp"), "response.timestamp"); !ts) return fail(ts.error());
  if (type == "stdout" || type == "stderr") {
    if (auto st = whole_numbers(frame, {"id"}); !st) return st;
    const json::Value* text = frame.find(type);
    if (text == nullptr || !text->is_string()) return fail(invalid_response("response." + std::string(type)));
    return ok();
  }
  if (type == "drop") {
    if (auto st = whole_numbers(frame, {"id", "dropped_bytes", "dropped_frames"}); !st) return st;
    return texts(frame, {"message"});
  }
  if (type == "exit") {
    if (auto st = whole_numbers(frame, {"id", "exit_code"}); !st) return st;
    return optional_texts(frame, {"signal", "error"});
  }
  if (type == "error") {
    if (auto st = whole_numbers(frame, {"id"}); !st) return st;
    return texts(frame, {"error", "code"});
  }
  return fail(invalid_response("response.type"));
}

Status write_service_frame(const output::Writer& out, const OutputFrame& frame, std::string_view type,
                           FrameWriter& writer) {
  const json::Value& value = frame.value;
  writer.start(out.remote_stdout());
  Status written = ok();
  if (type == "exit") {
    // A copy, so the frame's own value stays as sent; exit_code 2 gives success false.
    json::Value record = value;
    // One `success`, ours: a member of that name from the service is replaced.
    record.set("success", value.find("exit_code")->as_int64() == 0);
    written = writer.add_object(record, frame.lent);
  } else if (type == "error") {
    // Error frames are rebuilt from code and error alone, so id, timestamp and other members are
    // not written; the rebuilt record lends no chunks.
    written = writer.add_object(error_frame(value.find("code")->as_string(), value.find("error")->as_string()), {});
  } else {
    written = writer.add_object(value, frame.lent);
  }
  if (!written) return written;
  // The newline keeps one frame per line for readers of the stream.
  if (auto st = writer.add("\n"); !st) return st;
  return writer.finish();
}

Status render_service_frame(const output::Writer& out, const OutputFrame& frame, std::string_view type,
                            bool timestamps, FrameWriter& writer) {
  const json::Value& value = frame.value;
  std::string prefix;
  // Only with --timestamps and a non-empty timestamp string: "t1" gives the prefix "[t1] ".
  if (const std::string* ts = timestamps ? nonempty(value, "timestamp") : nullptr) prefix = "[" + *ts + "] ";
  // The service's bytes go out as they are: they are the process's own output,
  // already raw, so escaping the lines around them would protect nothing.
  if (frame.has_text("stdout")) return write_prefixed(writer, out.remote_stdout(), prefix, frame, "stdout");
  if (frame.has_text("stderr")) return write_prefixed(writer, out.remote_stderr(), prefix, frame, "stderr");
  // Any other frame with a non-empty error, an error frame or an exit frame that carries one, is
  // written as a line on standard error.
  if (const std::string* text = nonempty(value, "error")) return out.remote_stderr().write(prefix + *text + "\n");
  // With dropped_frames 3 and dropped_bytes 120 this writes "service log ring dropped 3 frames
  // (120 bytes)".
  if (type == "drop") {
    return out.remote_stderr().write(prefix + "service log ring dropped " + whole_text(value, "dropped_frames") +
                                     " frames (" + whole_text(value, "dropped_bytes") + " bytes)\n");
  }
  // An exit frame without error text writes nothing in human mode; the exit code only shapes the
  // status.
  return ok();
}

vorn::Error service_log_failure(const output::Writer& out, bool started, std::string_view message) {
  // Exit status 1 with the invalid_response code; the started flag decides the form, as the header
  // says.
  return stream_failure(out, started, output::code::kInvalidResponse, 1, message);
}

vorn::Error service_log_interruption(const Context& ctx, const output::Writer& out, bool started) {
  if (out.json() && started) {
    return stream_failure(out, true, output::code::kInterrupted, 130, "command interrupted");
  }
  // Without an error frame to write, the context's own error is returned, or a generic
  // cancellation when it has none.
  return ctx.err().value_or(canceled_error());
}

Status read_service_log(const Context& ctx, io::Reader& body, const output::Writer& out, bool follow,
                        bool timestamps) {
  // Lines longer than kMaxFrameLine are refused by the reader rather than buffered.
  net::LineReader lines(body, kMaxFrameLine);
  // Both kept for the stream: the frame's lent chunks point into the line, which
  // stays in the reader's buffer until the next line is asked for.
  OutputFrame frame;
  FrameWriter writer;
  bool started = false;
  bool terminal = false;
  bool failed = false;
  for (;;) {
    auto line = lines.next_view();
    if (!line) {
      // Checked before the read error, so a read broken by cancellation reports an interruption,
      // not an I/O failure.
      if (ctx.done()) return fail(service_log_interruption(ctx, out, started));
      return fail(streamed_error(out, started, line.error()));
    }
    // No line at all means the body ended cleanly.
    if (!line->has_value()) break;
    // Every line is a frame: a blank one is as broken as any other non-object.
    if (!parse_output_frame(**line, frame) || !frame.value.is_object()) {
      return fail(service_log_failure(out, started, kInvalidFrame));
    }
    auto type = api::string(json::member_or_null(frame.value, "type"), "response.type");
    // A frame that fails its checks is a broken stream even as the first line: a
    // JSON reader must see it on standard output.
    if (!type || !validate_service_log_frame(frame.value, *type)) {
      return fail(service_log_failure(out, true, kInvalidFrame));
    }

    Status written = out.json() ? write_service_frame(out, frame, *type, writer)
                                : render_service_frame(out, frame, *type, timestamps, writer);
    if (!written) return written;
    // Set only after a frame was written, so a failure on the very first line is reported in the
    // not-started form.
    started = true;
    // The loop keeps reading after a terminal frame; a later exit or error frame overrides failed,
    // so the last one decides.
    if (*type == "exit") {
      terminal = true;
      failed = frame.value.find("exit_code")->as_int64() != 0;
    } else if (*type == "error") {
      terminal = true;
      failed = true;
    }
  }
  // Without --follow, a body that ends without an exit frame is a normal end. Either way, a
  // failing final frame yields exit status 1 with nothing more written.
  if (!follow || terminal) return failed ? fail(output::exit_error(1)) : ok();
  if (ctx.done()) return fail(service_log_interruption(ctx, out, started));
  // Following, an end before any terminal frame is a broken stream unless the context was
  // cancelled.
  return fail(service_log_failure(out, started, "service log stream ended before exit frame"));
}

Status stream_service_logs(const Context& ctx, const api::Client& client, const output::Writer& out,
                           std::string_view computer, std::string_view query, bool follow, bool timestamps) {
  auto path = computer_path(computer);
  if (!path) return fail(path.error());
  // The query is appended after "?", for example "follow=true&tail=10".
  auto reply = client.stream(ctx, "GET", *path + "/service/logs?" + std::string(query));
  if (!reply) return fail(reply.error());
  // Owned here so that the body closes, and the connection goes back, on every
  // way out of the loop.
  std::unique_ptr<api::Body> stream = std::move(*reply);
  return read_service_log(ctx, *stream, out, follow, timestamps);
}

std::unique_ptr<cli::Command> service_logs(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>("logs [computer]", "Stream service logs");
  // At most one argument; required then reports a missing computer.
  cmd->args = cli::maximum_args(1);
  auto& flags = cmd->flags();
  flags.add_bool("follow", 0, false, "Follow live logs");
  flags.add_int("tail", 0, 0, "Replay the last N events");
  flags.add_string("since", 0, "", "RFC3339 lower bound");
  flags.add_bool("timestamps", 0, false, "Prefix human output timestamps");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto computer = required(args, 0, "computer");
    if (!computer) return fail(computer.error());
    // The name is checked before run, so an invalid computer fails without any request.
    if (auto path = computer_path(*computer); !path) return fail(command_error(path.error()));
    const bool follow = self.get_bool("follow").value_or(false);
    const bool timestamps = self.get_bool("timestamps").value_or(false);
    // Timestamps only prefix human output, so the combination with JSON is refused.
    if (writer_json(self) && timestamps) return fail(invalid("--json and --timestamps cannot be combined"));
    const std::int64_t tail = self.get_int("tail").value_or(0);
    // Only checked when --tail was given; the default 0 is never sent.
    if (self.changed("tail") && tail < 0) return fail(invalid("tail must be non-negative"));
    std::string query = std::string("follow=") + (follow ? "true" : "false");
    // A --tail given as 0 still asks for no replay; left out, the service decides.
    if (self.changed("tail")) query += "&tail=" + std::to_string(tail);
    if (std::string since = self.get_string("since").value_or(""); !since.empty()) {
      // --since is escaped so its characters cannot break the query string.
      query += "&since=" + escape_query(since);
    }
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return stream_service_logs(c, client, out, *computer, query, follow, timestamps);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
