/*
 * Builds the `files` command group. Each subcommand first checks its arguments and anything local
 * it needs (flags, input files, the destination directory), and only then calls `run` with a
 * lambda that sends the request through api::Client and reports through output::Writer. Because of
 * that order, a bad local argument is reported before any credential or endpoint failure. read and
 * download stream reply bodies to stdout, to a local file or into an unpacked tree; write buffers
 * the whole content before sending it; upload sends the tar stream from pack. list, stat, mkdir
 * and rm each send one request and validate its JSON reply with ResponseFields and
 * decode_file_info.
 */
#include "internal/command/files/files_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/path_escape.hpp"
#include "internal/api/response_fields.hpp"
#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/files/archive.hpp"
#include "internal/command/files/file_info.hpp"
#include "internal/command/files/output_file.hpp"

namespace vorn::command {

namespace {

// The guest user's home, where `files ls <computer>` looks.
constexpr std::string_view kGuestHome = "/home/velkin";

// Size of the buffer used for each read when copying a read body to standard output (256 KiB).
constexpr std::size_t kReadChunk = 256 * 1024;

// The computer and the remote path taken from the first two positional arguments.
struct FileTarget {
  std::string computer;
  std::string path;
};

// As the tests show, `required` rejects a missing or blank argument with "<name> is required" and
// drops surrounding spaces, so " /x " becomes "/x".
Result<FileTarget> file_target(const std::vector<std::string>& args) {
  auto computer = required(args, 0, "computer");
  if (!computer) return fail(computer.error());
  auto path = required(args, 1, "path");
  if (!path) return fail(path.error());
  return FileTarget{std::move(*computer), std::move(*path)};
}

// The computer's path, "/files/", the operation and the remote path as the query.
Result<std::string> file_path(std::string_view computer, std::string_view operation, std::string_view remote) {
  auto base = computer_path(computer);
  if (!base) return fail(base.error());
  // For example, computer "box", operation "stat" and remote "/home/velkin/app.py" give
  // "/api/computers/box/files/stat?path=%2Fhome%2Fvelkin%2Fapp.py", with the base path coming from
  // computer_path.
  return *base + "/files/" + std::string(operation) + "?path=" + escape_query(remote);
}

// Extra positional arguments fail in the parser with "accepts at most N arg(s), received M" before
// the action runs.
std::unique_ptr<cli::Command> subcommand(std::string use, std::string summary, int max_args) {
  auto cmd = std::make_unique<cli::Command>(std::move(use), std::move(summary));
  cmd->args = cli::maximum_args(max_args);
  return cmd;
}

// ---- read ----

Status copy_to(io::Reader& in, io::Writer& out) {
  // Each chunk is written as soon as it is read, so output starts before the body ends and memory
  // stays at one buffer whatever the file size.
  std::vector<char> buf(kReadChunk);
  for (;;) {
    auto n = in.read(buf);
    if (!n) return fail(n.error());
    // A read of zero bytes marks the end of the body; read and write errors are returned
    // unchanged.
    if (*n == 0) return ok();
    if (auto st = out.write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

// Without --output the raw bytes go to the remote stdout and nothing else is printed. With
// --output, write_output_file stores the body and returns the byte count that is reported.
Status read_file(const Context& ctx, const api::Client& client, const output::Writer& out, const FileTarget& target,
                 const std::string& output) {
  auto path = file_path(target.computer, "read", target.path);
  if (!path) return fail(path.error());
  auto body = client.download(ctx, "GET", *path);
  if (!body) return fail(body.error());
  if (output.empty()) return copy_to(**body, out.remote_stdout());
  auto size = write_output_file(**body, output);
  if (!size) return fail(size.error());
  return out.success(json::Value::map({{"path", target.path}, {"output", output}, {"size", *size}}),
                     "Wrote " + output);
}

std::unique_ptr<cli::Command> files_read_command(const Dependencies& deps) {
  auto cmd = subcommand("read [computer] [path]", "Read a remote file", 2);
  cmd->flags().add_string("output", 'o', "", "Local output path");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto target = file_target(args);
    if (!target) return fail(target.error());
    std::string output = self.get_string("output").value_or(std::string());
    // Writing a local file is refused inside the account SSH session, before any request is made.
    if (!output.empty()) {
      if (auto st = local_only_in_account_ssh("files read --output", deps); !st) return st;
    }
    // With --json and no --output, the JSON would be mixed into raw file bytes on stdout, so the
    // combination is refused as an invalid argument.
    if (output.empty() && writer_json(self)) {
      return fail(invalid("--json requires --output for files read; stdout is raw file content"));
    }
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return read_file(c, client, out, *target, output);
        },
        deps, ctx);
  };
  return cmd;
}

// ---- write ----

vorn::Error input_failure(std::string_view op, const std::string& path, int err) {
  // For example: "failed to read input file: open <path>: no such file or directory", where the
  // errno text comes from io::errno_text.
  return invalid("failed to read input file: " + std::string(op) + " " + path + ": " + io::errno_text(err));
}

// The whole local file. It is read under the context, so a FIFO whose writer
// never comes does not outlast Ctrl-C.
Result<std::string> read_input_file(const Context& ctx, const std::string& path) {
  // O_NONBLOCK keeps open from blocking on a FIFO that has no writer yet; the waiting is then done
  // by wait_readable, which honours the context. O_NOCTTY keeps a terminal device from becoming
  // the controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(input_failure("open", path, errno));
  // Closes the descriptor on every return path, including the bad_alloc catch.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  try {
    std::string data;
    std::array<char, 64 * 1024> buf{};
    for (;;) {
      // Waits until the descriptor is readable or the context ends; a context end is turned into
      // the command's error.
      auto ready = io::wait_readable(ctx, fd, -1);
      if (!ready) return fail(command_error(ready.error()));
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        // Because the descriptor is non-blocking, a read can still find no data after a wakeup, so
        // EAGAIN and EINTR both mean try again.
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(input_failure("read", path, errno));
      }
      if (n == 0) return data;
      data.append(buf.data(), static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory while the string grows is reported like a read failure, with ENOMEM's
    // text.
    return fail(input_failure("read", path, ENOMEM));
  }
}

// Everything on standard input. A failure reaches the dispatch as it is, a
// cancellation as the interruption.
Result<std::string> read_standard_input(const Context& ctx, const Dependencies& deps) {
  // When no standard input is supplied, an empty reader stands in, so the content becomes empty.
  io::StringReader nothing("");
  // ContextReader makes a read end with a context error once the command is cancelled.
  io::ContextReader in(deps.in != nullptr ? *deps.in : nothing, ctx);
  try {
    std::string data;
    std::array<char, 64 * 1024> buf{};
    for (;;) {
      auto n = in.read(std::span<char>(buf));
      if (!n) {
        // A cancellation is passed through command_error so it reaches dispatch as an
        // interruption; other read errors pass unchanged.
        if (is_context_error(n.error())) return fail(command_error(n.error()));
        return fail(n.error());
      }
      if (*n == 0) return data;
      data.append(buf.data(), *n);
    }
  } catch (const std::bad_alloc&) {
    return fail("standard input is too large to write: out of memory");
  }
}

// "path=...", then uid and gid when given on the command line and the mode when
// not empty, in that order.
std::string write_query(const cli::Command& cmd, const std::string& path) {
  // For example, --mode "0644" --gid 5 --uid 7 gives "path=%2Fx&uid=7&gid=5&mode=0644", and a mode
  // of "u+x &" is escaped to "u%2Bx+%26".
  std::string query = "path=" + escape_query(path);
  // `changed` rather than the value decides, so an explicit --uid 0 is still sent even though 0 is
  // the default.
  if (cmd.changed("uid")) query += "&uid=" + std::to_string(cmd.get_int("uid").value_or(0));
  if (cmd.changed("gid")) query += "&gid=" + std::to_string(cmd.get_int("gid").value_or(0));
  if (auto mode = cmd.get_string("mode").value_or(std::string()); !mode.empty()) query += "&mode=" + escape_query(mode);
  return query;
}

Status write_file(const Context& ctx, const api::Client& client, const output::Writer& out, const FileTarget& target,
                  const std::string& query, const std::string& content) {
  auto base = computer_path(target.computer);
  if (!base) return fail(base.error());
  io::StringReader body(content);
  // The content is sent as a PUT body to files/write with the query built by write_query.
  auto reply = client.upload(ctx, "PUT", *base + "/files/write?" + query, body);
  if (!reply) return fail(reply.error());
  auto written = decode_file_write(*reply);
  if (!written) return fail(written.error());
  // JSON output uses the path and size from the checked reply, while the human line names the path
  // the user typed.
  return out.fields(json::Value::map({{"path", written->path}, {"size", written->size}}), {"Wrote " + target.path});
}

std::unique_ptr<cli::Command> files_write_command(const Dependencies& deps) {
  auto cmd = subcommand("write [computer] [path]", "Write a remote file", 2);
  auto& flags = cmd->flags();
  flags.add_string("input", 'i', "", "Local input path");
  flags.add_string("content", 0, "", "Literal file content");
  flags.add_string("mode", 0, "", "Unix file mode");
  flags.add_int("uid", 0, 0, "User id");
  flags.add_int("gid", 0, 0, "Group id");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto target = file_target(args);
    if (!target) return fail(target.error());
    std::string input = self.get_string("input").value_or(std::string());
    bool content_given = self.changed("content");
    // `changed` makes even `--content ""` count as given, whereas an empty --input counts as
    // absent.
    if (!input.empty() && content_given) return fail(invalid("pass either --input or --content, not both"));
    if (!input.empty()) {
      if (auto st = local_only_in_account_ssh("files write --input", deps); !st) return st;
    }
    // The content is whole before the client is built, so a bad input is
    // reported before any credential or endpoint failure.
    Result<std::string> content = std::string();
    // Source order: a local file, then the literal --content, then standard input; standard input
    // may well be empty.
    if (!input.empty()) {
      content = read_input_file(ctx, input);
    } else if (content_given) {
      content = self.get_string("content").value_or(std::string());
    } else {
      content = read_standard_input(ctx, deps);
    }
    if (!content) return fail(content.error());
    // Built only after the content has been read, so a failed read never produces a request.
    std::string query = write_query(self, target->path);
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return write_file(c, client, out, *target, query, *content);
        },
        deps, ctx);
  };
  return cmd;
}

// ---- list and stat ----

Status list_directory(const Context& ctx, const api::Client& client, const output::Writer& out,
                      const FileTarget& target) {
  auto path = file_path(target.computer, "list", target.path);
  if (!path) return fail(path.error());
  auto reply = client.json(ctx, "GET", *path);
  if (!reply) return fail(reply.error());

  // path, count and entries are all collected before one status check; the first failure names its
  // field, for example "response.entries: expected array".
  ResponseFields fields;
  std::string listed = fields.text(reply->find("path"), "response.path");
  std::int64_t count = fields.integer(reply->find("count"), "response.count");
  std::span<const json::Value> entries = fields.values(reply->find("entries"), "response.entries");
  if (auto st = fields.status(); !st) return st;
  std::vector<std::string> lines;
  // One heading line plus one line per entry.
  lines.reserve(entries.size() + 1);
  lines.push_back(listed + "  " + std::to_string(count) + " entries");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // element_label names each entry, for example "response.entries[1]", so a bad member is
    // reported as "response.entries[1].type".
    auto info = decode_file_info(entries[i], element_label("response.entries", i));
    if (!info) return fail(info.error());
    lines.push_back(file_info_line(*info));
  }
  // Compared only after every entry has been decoded, so a bad entry is reported ahead of a count
  // mismatch; a negative count, or 2 against three entries, fails as "response.count".
  if (count < 0 || static_cast<std::uint64_t>(count) != entries.size()) return fail(invalid_response("response.count"));
  // In JSON mode the whole reply is passed out as it came, and the heading and entry lines are not
  // used.
  if (out.json()) return out.fields(*reply, {});
  return out.fields(json::Value(), lines);
}

std::unique_ptr<cli::Command> files_list_command(const Dependencies& deps) {
  auto cmd = subcommand("list [computer] [path]", "List a remote directory", 2);
  cmd->aliases = {"ls"};
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    std::vector<std::string> words = args;
    // With only the computer given, the listing defaults to the guest home; with no arguments at
    // all it still fails on the missing computer.
    if (words.size() == 1) words.emplace_back(kGuestHome);
    auto target = file_target(words);
    if (!target) return fail(target.error());
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return list_directory(c, client, out, *target);
        },
        deps, ctx);
  };
  return cmd;
}

// The stat reply is itself the record, checked under the label "response.file", and JSON output
// nests it under "file".
Status stat_file(const Context& ctx, const api::Client& client, const output::Writer& out, const FileTarget& target) {
  auto path = file_path(target.computer, "stat", target.path);
  if (!path) return fail(path.error());
  auto reply = client.json(ctx, "GET", *path);
  if (!reply) return fail(reply.error());
  auto info = decode_file_info(*reply, "response.file");
  if (!info) return fail(info.error());
  return out.fields(json::Value::map({{"file", *info}}), {file_info_line(*info)});
}

// A subcommand whose whole work is one request about the path.
using TargetAction = Status (*)(const Context&, const api::Client&, const output::Writer&, const FileTarget&);

// Installs an action that takes the FileTarget from the arguments and runs the given request
// function on it through `run`.
void run_on_target(cli::Command& cmd, const Dependencies& deps, TargetAction action) {
  cmd.action = [deps, action](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto target = file_target(args);
    if (!target) return fail(target.error());
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) {
          return action(c, client, out, *target);
        },
        deps, ctx);
  };
}

std::unique_ptr<cli::Command> files_stat_command(const Dependencies& deps) {
  auto cmd = subcommand("stat [computer] [path]", "Show remote file metadata", 2);
  run_on_target(*cmd, deps, stat_file);
  return cmd;
}

// ---- mkdir and rm ----

std::unique_ptr<cli::Command> files_mkdir_command(const Dependencies& deps) {
  auto cmd = subcommand("mkdir [computer] [path]", "Create a remote directory", 2);
  auto& flags = cmd->flags();
  flags.add_bool("parents", 'p', false, "Create parent directories");
  flags.add_string("mode", 0, "", "Unix file mode");
  flags.add_int("uid", 0, 0, "User id");
  flags.add_int("gid", 0, 0, "Group id");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto target = file_target(args);
    if (!target) return fail(target.error());
    // path and recursive are always in the body; mode is added only when not empty, and uid and
    // gid only when given on the command line, so an explicit 0 is still sent.
    json::Value body = json::Value::map();
    body.set("path", target->path);
    // --parents (-p) becomes the body's "recursive" member.
    body.set("recursive", self.get_bool("parents").value_or(false));
    if (auto mode = self.get_string("mode").value_or(std::string()); !mode.empty()) body.set("mode", mode);
    if (self.changed("uid")) body.set("uid", self.get_int("uid").value_or(0));
    if (self.changed("gid")) body.set("gid", self.get_int("gid").value_or(0));
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto base = computer_path(target->computer);
          if (!base) return fail(base.error());
          // The reply to the POST is the record of the created directory, checked the same way as
          // stat.
          auto reply = client.json(c, "POST", *base + "/files/mkdir", body);
          if (!reply) return fail(reply.error());
          auto info = decode_file_info(*reply, "response.file");
          if (!info) return fail(info.error());
          return out.fields(json::Value::map({{"file", *info}}), {"Created " + target->path});
        },
        deps, ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> files_rm_command(const Dependencies& deps) {
  auto cmd = subcommand("rm [computer] [path]", "Delete a remote path", 2);
  cmd->aliases = {"delete"};
  cmd->flags().add_bool("recursive", 'r', false, "Delete a directory tree");
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    auto target = file_target(args);
    if (!target) return fail(target.error());
    bool recursive = self.get_bool("recursive").value_or(false);
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto base = computer_path(target->computer);
          if (!base) return fail(base.error());
          // recursive is always sent, as "true" or "false".
          auto reply = client.json(c, "DELETE", *base + "/files/delete?path=" + escape_query(target->path) +
                                                    "&recursive=" + (recursive ? "true" : "false"));
          if (!reply) return fail(reply.error());
          ResponseFields fields;
          std::string path = fields.text(reply->find("path"), "response.path");
          // deleted must be a boolean, otherwise the reply fails as "response.deleted"; its value
          // is passed into JSON output but not into the message.
          bool deleted = fields.boolean(reply->find("deleted"), "response.deleted");
          if (auto st = fields.status(); !st) return st;
          // The line does not depend on `deleted`: a path that was already gone is gone.
          return out.success(json::Value::map({{"path", path}, {"deleted", deleted}}), "Deleted " + target->path);
        },
        deps, ctx);
  };
  return cmd;
}

// ---- upload and download ----

Status check_upload_reply(const json::Value& reply) {
  // Only checks that path is a non-blank string and files, dirs and bytes are whole numbers; the
  // caller then shows the reply whole.
  ResponseFields fields;
  fields.text(reply.find("path"), "response.path");
  fields.integer(reply.find("files"), "response.files");
  fields.integer(reply.find("dirs"), "response.dirs");
  fields.integer(reply.find("bytes"), "response.bytes");
  return fields.status();
}

std::unique_ptr<cli::Command> files_upload_command(const Dependencies& deps) {
  auto cmd = subcommand("upload [computer] [local-path] [remote-directory]", "Copy a local path into a remote directory",
                        3);
  cmd->long_help = "Remote directory; source basename is preserved.";
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    // Checked before the arguments, so inside the account SSH session the refusal comes first.
    if (auto st = local_only_in_account_ssh("files upload", deps); !st) return st;
    auto computer = required(args, 0, "computer");
    if (!computer) return fail(computer.error());
    auto local = required(args, 1, "local path");
    if (!local) return fail(local.error());
    auto remote = required(args, 2, "remote directory");
    if (!remote) return fail(remote.error());
    // Before the client, so a bad local path is reported before any credential
    // failure. The stream's destructor joins the producer on every way out.
    auto stream = pack(ctx, *local);
    if (!stream) return fail(stream.error());
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto path = file_path(*computer, "upload", *remote);
          if (!path) return fail(path.error());
          // The tar stream from pack is the request body, so the upload is sent while the archive
          // is still being produced.
          auto reply = client.upload(c, "PUT", *path, **stream);
          (*stream)->close();
          if (!reply) return fail(reply.error());
          if (auto st = check_upload_reply(*reply); !st) return st;
          // JSON output is the reply with success added; a success member already in the reply is
          // kept as it is.
          return out.fields(*reply, {"Uploaded " + *local + " into remote directory " + *remote});
        },
        deps, ctx);
  };
  return cmd;
}

// ::stat follows symlinks, so a link to a directory counts as a directory; any stat failure counts
// as not a directory.
bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<cli::Command> files_download_command(const Dependencies& deps) {
  auto cmd = subcommand("download [computer] [remote-path] [local-directory]", "Download remote files", 3);
  cmd->long_help = "Existing local directory (use files read for one exact file).";
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    if (auto st = local_only_in_account_ssh("files download", deps); !st) return st;
    auto computer = required(args, 0, "computer");
    if (!computer) return fail(computer.error());
    auto remote = required(args, 1, "remote path");
    if (!remote) return fail(remote.error());
    // Without a third argument the archive goes into the current directory, reported as ".".
    std::string local = args.size() >= 3 ? args[2] : std::string(".");
    // Checked before the client is built, so a missing path or a plain file fails with exit status
    // 2 and no request.
    if (!is_directory(local)) {
      return fail(invalid(
          "local destination must be an existing directory; use files read --output for one exact file: " + local));
    }
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer& out) -> Status {
          auto path = file_path(*computer, "download", *remote);
          if (!path) return fail(path.error());
          auto body = client.download(c, "GET", *path);
          if (!body) return fail(body.error());
          // unpack writes the tree under `local` and returns the number of archive entries; the
          // tests show that a failure leaves the destination as it was.
          auto entries = unpack(**body, local);
          (*body)->close();
          if (!entries) {
            // The service's and the transport's failures and a cancellation keep
            // what they are; everything else is about the local side.
            const vorn::Error& err = entries.error();
            // The API error and the context check keep the transport's, the service's and
            // cancellation's own codes; every other failure becomes an invalid-argument error with
            // exit status 2.
            if (err.find<api::Error>() != nullptr || is_context_error(err)) return fail(err);
            return fail(invalid("failed to write downloaded files: " + err.text()));
          }
          return out.success(json::Value::map({{"path", *remote}, {"output", local}, {"entries", *entries}}),
                             "Downloaded " + *remote + " into local directory " + local);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace

// kFiles supplies the name "files" and the aliases fs and file, and all eight subcommands share
// the same Dependencies.
std::unique_ptr<cli::Command> files_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kFiles);
  cmd->add(files_read_command(deps));
  cmd->add(files_write_command(deps));
  cmd->add(files_list_command(deps));
  cmd->add(files_stat_command(deps));
  cmd->add(files_mkdir_command(deps));
  cmd->add(files_rm_command(deps));
  cmd->add(files_upload_command(deps));
  cmd->add(files_download_command(deps));
  return cmd;
}

}  // namespace vorn::command
