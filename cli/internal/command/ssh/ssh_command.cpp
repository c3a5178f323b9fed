/*
 * Opens an interactive OpenSSH session to a computer. The command action checks the mode and
 * terminals, looks the computer up, prints its entry and passes the slug to run_ssh_session. That
 * function makes a private temporary directory, generates a throw-away ed25519 key with
 * ssh-keygen, starts a loopback proxy to port 22, installs the public key under a random tag, then
 * runs ssh with fixed options. Afterwards it closes the proxy, removes the key line and deletes
 * the directory, whatever the outcome. run_child spawns each tool with the snapshot's environment
 * and descriptors, and stops the tool if the context ends.
 */
#include "internal/command/ssh/ssh_command.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "internal/command/command.hpp"
#include "internal/command/computer/computer_model.hpp"
#include "internal/command/presentation.hpp"
#include "internal/command/shell_quote.hpp"
#include "internal/command/ssh/ssh_proxy.hpp"
#include "internal/command/ssh/ssh_scripts.hpp"
#include "internal/command/terminal/terminal_ticket.hpp"
#include "internal/output/output.hpp"
#include "internal/processsignal/processsignal.hpp"
#include "platform/console/console.hpp"
#include "platform/io/io.hpp"

namespace vorn::command {

namespace {

// Option letters whose value may be the following word; ssh_option_takes_value checks a word
// against them.
constexpr std::string_view kValueLetters = "BbcDEeFIiJLlmOoPpRSWw";
// Passed to ssh-keygen -C, so it ends up as the comment of the public key line.
constexpr std::string_view kKeyComment = "velkinvm-ephemeral";
// ssh's destination: the guest user at the loopback address, where the proxy listens.
constexpr std::string_view kGuest = "velkin@127.0.0.1";
constexpr int kSSHPort = 22;
// An ed25519 public key line is about a hundred bytes; anything near this is not one.
constexpr std::size_t kPublicKeyLimit = 64 * 1024;
// Time ssh gets after SIGTERM before SIGKILL.
constexpr std::chrono::seconds kTermGrace{2};

// Status 2, the same as other refusals before any work.
vorn::Error interactive_required(std::string message) {
  return output::make_error(std::move(message), output::code::kInteractiveRequired, 2);
}

vorn::Error local_failure(std::string message) {
  return output::make_error(std::move(message), output::code::kAPIError, 1);
}

// The descriptor behind a stream of the snapshot, when it has one.
int descriptor_of(io::Reader* r) {
  // Only these reader types expose a descriptor; any other stream gives -1 and becomes /dev/null
  // in stdio_of.
  if (auto* fd = dynamic_cast<io::FdReader*>(r)) return fd->fd();
  if (auto* console = dynamic_cast<console::CancelableReader*>(r)) return console->fd();
  return -1;
}

int descriptor_of(io::Writer* w) {
  if (auto* fd = dynamic_cast<io::FdWriter*>(w)) return fd->fd();
  return -1;
}

sys::Stdio stdio_of(int fd) { return fd >= 0 ? sys::Stdio::inherit(fd) : sys::Stdio::null(); }

// "velkinvm-ssh-" and the first three groups of a random UUID, without hyphens.
Result<std::string> key_tag() {
  auto id = random_id();
  if (!id) return fail(id.error());
  std::string hex;
  // For an id shaped like a UUID, the first 18 characters are three groups and two hyphens, which
  // leaves 16 hex digits.
  for (char c : id->substr(0, 18)) {
    if (c != '-') hex.push_back(c);
  }
  return "velkinvm-ssh-" + hex;
}

// mkdtemp under the real TMPDIR, else the system's default, as an absolute
// path; mkdtemp gives it mode 0700.
Result<std::filesystem::path> make_temp_dir() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  fs::path base = env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp");
  std::error_code ec;
  // Made absolute because the path goes into ssh's -i and configuration values.
  base = fs::absolute(base, ec);
  if (ec) return fail("mkdtemp: " + ec.message());
  std::string pattern = (base / "velkin-ssh-XXXXXX").string();
  // mkdtemp fills the XXXXXX in the buffer in place, so pattern then names the directory it made.
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp " + pattern + ": " + io::errno_text(errno));
  return fs::path(pattern);
}

Status remove_temp_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // remove_all also deletes the key files and known_hosts inside.
  std::filesystem::remove_all(dir, ec);
  if (ec) return fail("remove " + dir.string() + ": " + ec.message());
  return ok();
}

Result<std::string> read_public_key(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path.string() + ": " + io::errno_text(errno));
  // Reads at most one byte past the limit; gcount then gives the real size. A 70000-byte file
  // reads 65537 bytes, which is over the limit, and is refused.
  std::string text(kPublicKeyLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kPublicKeyLimit) return fail("read " + path.string() + ": not a public key");
  // The trailing line feed from ssh-keygen is trimmed.
  return std::string(trim_space(text));
}

}  // namespace

// Starts after the leading "-". With "p" among the letters: "-p" and "-vp" take the next word,
// while "-p2222" does not, because its value is attached. A word with none of the letters never
// takes one.
bool ssh_option_takes_value(std::string_view word, std::string_view letters) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (letters.find(word[i]) != std::string_view::npos) return i == word.size() - 1;
  }
  return false;
}

// For {"-p","2222","-v","ls","-l"}, the options are the first three words and the remote command
// is "ls -l"; "2222" is skipped as the value of -p.
SSHArguments split_ssh_arguments(const std::vector<std::string>& words) {
  SSHArguments out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      out.options.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
      out.remote.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      return out;
    }
    if (!w.starts_with("-") || w == "-") {
      out.options.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
      out.remote.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      return out;
    }
    // A value-taking option that is the last word has nothing to take and simply stays an option.
    if (ssh_option_takes_value(w, kValueLetters) && i + 1 < words.size()) ++i;
  }
  // No remote word was found, so every word is an option.
  out.options = words;
  return out;
}

std::vector<std::string> environment_values(const Env& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

Result<std::string> ssh_config_path(std::string_view path) {
  // Checked before any character, since escaping cannot protect "${".
  if (path.find("${") != std::string_view::npos) {
    return fail("the temporary directory " + output::safe_text(path) + " holds \"${\", which ssh would expand");
  }
  std::string value;
  bool quote = false;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return fail("the temporary directory " + output::safe_text(path) + " holds a control character");
    }
    if (c == ' ' || c == '"' || c == '\'' || c == '\\') quote = true;
    // For /tmp/a b%, the result is "/tmp/a b%%" in double quotes: the % is doubled and the blank
    // forces the quotes.
    if (c == '%') {
      value += "%%";
    } else if (c == '"' || c == '\\') {
      value += '\\';
      value += c;
    } else {
      value += c;
    }
  }
  if (quote) return "\"" + value + "\"";
  return value;
}

Result<std::vector<std::string>> ssh_identity_arguments(std::string_view key_path) {
  if (key_path.find('%') == std::string_view::npos) {
    // Still refused where the configuration form would be: ssh expands "${" here too.
    if (auto checked = ssh_config_path(key_path); !checked) return fail(checked.error());
    return std::vector<std::string>{"-i", std::string(key_path)};
  }
  auto value = ssh_config_path(key_path);
  if (!value) return fail(value.error());
  return std::vector<std::string>{"-o", "IdentityFile=" + *value};
}

std::vector<std::string> ssh_arguments(const std::vector<std::string>& identity, int port,
                                       std::string_view known_hosts_value, const SSHArguments& user) {
  std::vector<std::string> args = identity;
  // Placed before the user's options; ssh uses the first value given for an option, so user
  // options cannot replace these.
  args.insert(args.end(), {"-p", std::to_string(port), "-o", "IdentitiesOnly=yes", "-o",
                           "UserKnownHostsFile=" + std::string(known_hosts_value), "-o",
                           "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR"});
  args.insert(args.end(), user.options.begin(), user.options.end());
  args.emplace_back(kGuest);
  // ssh hands its command to the remote shell as one line, so each word is quoted for that shell
  // to split back out.
  if (!user.remote.empty()) {
    std::string line;
    for (const auto& word : user.remote) {
      if (!line.empty()) line += ' ';
      line += shell_quote_always(word);
    }
    args.push_back(std::move(line));
  }
  return args;
}

void terminate_started_process(sys::Child& child) {
  child.kill(SIGTERM);
  // wait_for returns true once the child ended within the grace period.
  if (child.wait_for(kTermGrace)) return;
  child.kill(SIGKILL);
  (void)child.wait(Context::background());
}

Status run_child(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                 const Dependencies& deps) {
  sys::SpawnOptions options;
  options.program = program;
  // argv[0] is the program path itself.
  options.args.push_back(program);
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = environment_values(deps.env);
  const int in = descriptor_of(deps.in);
  options.in = stdio_of(in);
  options.out = stdio_of(descriptor_of(deps.out));
  options.err = stdio_of(descriptor_of(deps.err));

  // Saved before the start: a child stopped by force may leave the console raw.
  std::optional<console::Mode> saved;
  // Saved only when standard input is a descriptor and a terminal.
  if (in >= 0 && deps.input_tty) {
    if (auto mode = console::Mode::save(in)) saved = *mode;
  }
  auto child = sys::Child::spawn(options);
  if (!child) return fail(child.error());
  // Yields a status when the child ends; it yields none when the context ends first, which leads
  // to the stop below.
  if (auto status = (*child)->wait(ctx)) {
    if (status->code == 0) return ok();
    // Death by a signal maps to -1; any other nonzero code passes through as it is.
    return fail(output::exit_error(status->signal != 0 ? -1 : status->code));
  }
  terminate_started_process(**child);
  // Restored only after the child is gone, so it cannot change the modes again.
  if (saved) (void)saved->restore();
  return fail(output::exit_error(130));
}

Status run_ssh_session(const Context& ctx, const api::Client& client, const std::string& slug,
                       const std::vector<std::string>& words, const Dependencies& deps) {
  namespace fs = std::filesystem;
  const std::string shown = output::safe_text(slug);
  // finish reports failure on the progress line unless ready was set. Once ssh itself runs, its
  // own failures do not print "Failed to open".
  ElapsedLine line = begin_elapsed("Opening SSH to " + shown, true, deps);
  bool ready = false;
  auto finish = [&](Status st) {
    if (!ready) line.complete("Failed to open SSH to " + shown, false);
    return st;
  };

  auto ssh = sys::look_path("ssh");
  if (!ssh) return finish(fail(local_failure("ssh is not installed")));
  auto keygen = sys::look_path("ssh-keygen");
  if (!keygen) return finish(fail(local_failure("ssh-keygen is not installed")));
  auto dir = make_temp_dir();
  if (!dir) return finish(fail(dir.error()));

  // Declared outside the lambda so the cleanup below can see how far setup got.
  std::unique_ptr<TemporaryProxy> proxy;
  bool installed = false;
  std::string tag;
  // Invoked at once, so every early return still reaches the cleanup.
  Status result = [&]() -> Status {
    auto made = key_tag();
    if (!made) return fail(made.error());
    tag = std::move(*made);
    const fs::path key = *dir / "id_ed25519";
    auto identity = ssh_identity_arguments(key.string());
    if (!identity) return fail(identity.error());
    auto known_hosts = ssh_config_path((*dir / "known_hosts").string());
    if (!known_hosts) return fail(known_hosts.error());

    // -N "" gives the key no passphrase; -q keeps ssh-keygen quiet; the key is written into the
    // temporary directory.
    if (auto st = run_child(ctx, *keygen,
                            {"-q", "-t", "ed25519", "-N", "", "-C", std::string(kKeyComment), "-f", key.string()},
                            deps);
        !st) {
      return st;
    }
    auto public_key = read_public_key(key.string() + ".pub");
    if (!public_key) return fail(public_key.error());

    auto started = TemporaryProxy::start(ctx, client, slug, kSSHPort);
    if (!started) return fail(started.error());
    proxy = std::move(*started);
    // Counted as installed from here on, even if the installation fails half way.
    installed = true;
    if (auto st = install_ssh_key(ctx, client, slug, *public_key, tag); !st) return st;

    auto args = ssh_arguments(*identity, proxy->port(), *known_hosts, split_ssh_arguments(words));
    line.complete("Ready " + shown + " · SSH", true);
    ready = true;
    // ssh's own status becomes the result.
    return run_child(ctx, *ssh, args, deps);
  }();

  // Only the first cleanup error is kept; the proxy is closed before the key line is removed.
  std::optional<std::string> cleanup_failure;
  if (proxy) {
    if (auto st = proxy->close(); !st) cleanup_failure = st.error().text();
  }
  if (installed) {
    // remove_ssh_key takes no context, so the key line is still removed after a cancellation.
    if (auto st = remove_ssh_key(client, slug, tag); !st && !cleanup_failure) cleanup_failure = st.error().text();
  }
  if (cleanup_failure) {
    // After a signal the run would otherwise end with the signal's status and
    // say nothing; the user must learn that a key line may be left behind.
    if (ctx.done()) processsignal::mark_cleanup_failed(ctx);
    result = fail(with_cleanup_failure(result, "temporary SSH cleanup failed: " + *cleanup_failure));
  }
  // A failure to delete the directory replaces only a successful result.
  if (auto st = remove_temp_dir(*dir); !st && result) result = st;
  return finish(result);
}

std::unique_ptr<cli::Command> ssh_command(const Dependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(kSsh);
  cmd->args = cli::arbitrary_args();
  // deps is copied into the action, so the command does not depend on the caller's object.
  cmd->action = [deps](const Context& ctx, cli::Command& self, const std::vector<std::string>& args) -> Status {
    if (auto st = local_only_in_account_ssh("ssh", deps); !st) return st;
    // JSON mode is refused up front with status 2, since the session needs a terminal.
    if (writer_json(self)) {
      return fail(interactive_required("ssh requires an interactive terminal; use vorn exec --json for automation"));
    }
    if (!deps.input_tty || !deps.output_tty) return fail(interactive_required("ssh requires an interactive terminal"));
    auto computer = required(args, 0, "computer");
    if (!computer) return fail(computer.error());
    // Words after the computer are accepted only when args_len_at_dash() is 1; otherwise the user
    // is told they must follow --.
    if (args.size() > 1 && self.args_len_at_dash() != 1) return fail(invalid("SSH arguments must follow --"));
    const std::vector<std::string> words(args.begin() + 1, args.end());
    return run(
        self, false,
        [&](const Context& c, const api::Client& client, const output::Writer&) -> Status {
          auto record = get_computer(c, client, *computer);
          if (!record) return fail(record.error());
          auto lines = computer_entry_lines(*record, color_enabled(deps));
          if (!lines) return fail(lines.error());
          // The computer's entry is printed only when there is an output stream.
          if (deps.out != nullptr) {
            if (auto st = write_human_lines(*deps.out, *lines); !st) return st;
          }
          // From the lookup on, the computer is named by its slug.
          return run_ssh_session(c, client, record->find("slug")->as_string(), words, deps);
        },
        deps, ctx);
  };
  return cmd;
}

}  // namespace vorn::command
