#!/usr/bin/env bash
# Keystroke echo latency of a remote terminal: keystrokes typed one at a time on
# a pseudo-terminal into `vorn enter demo` against vorn-fake-service, each timed
# from its write until its echo is read back, beside the same through a plain
# local bash on a pseudo-terminal as the floor. Both shells are bash, without
# the user's start-up files; the keys alternate between a letter and a
# backspace, so the line never grows. Prints the median and 99th percentile of each.
# Usage: bench/terminal_latency.sh [path/to/vorn] [path/to/vorn-fake-service] [keystrokes]
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
keys=${3:-1000}

. "$(dirname "$0")/fake_service.sh"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" SHELL=/bin/bash PS1='$ ' TERM=xterm
mkdir -p "$HOME"
start_fake VORN_FAKE_API_KEY=vk_bench

python3 - "$keys" "$bin" "$url" <<'PY'
import fcntl, math, os, pty, select, signal, statistics, struct, sys, termios, time

keys, vorn, url = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def wait_for(fd, needle, seconds=10.0):
    """Reads until `needle` has arrived; returns what came with it."""
    seen = b""
    deadline = time.monotonic() + seconds
    while needle not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError(f"no {needle!r} within {seconds} s; last output: {seen[-200:]!r}")
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            raise EOFError(f"the terminal closed before {needle!r}; last output: {seen[-200:]!r}")
        seen += chunk
    return seen

def settle(fd, quiet=0.3):
    while select.select([fd], [], [], quiet)[0]:
        try:
            if not os.read(fd, 65536):
                return
        except OSError:
            return

def measure(argv, env):
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    try:
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 200, 0, 0))
        # The shell has started once it has run a line (the quotes keep the
        # line's own echo from matching).
        os.write(fd, b"echo sync-''ok\r")
        wait_for(fd, b"sync-ok", 30.0)
        settle(fd)
        samples = []
        for i in range(keys):
            key, echo = (b"x", b"x") if i % 2 == 0 else (b"\x7f", b"\x08")
            start = time.perf_counter_ns()
            os.write(fd, key)
            wait_for(fd, echo)
            samples.append(time.perf_counter_ns() - start)
        os.write(fd, b"\x15exit\r")
        settle(fd, 2.0)
        return samples
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)

def report(name, samples):
    ordered = sorted(samples)
    p99 = ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]
    print(f"{name:<16} median {statistics.median(ordered) / 1e6:7.3f} ms, "
          f"p99 {p99 / 1e6:7.3f} ms  ({len(ordered)} keystrokes)", flush=True)

env = dict(os.environ)
report("local bash", measure(["bash", "--norc", "--noprofile", "-i"], env))
env.update(VORN_BASE_URL=url, VORN_API_KEY="vk_bench", NO_COLOR="1")
try:
    report("vorn enter demo", measure([vorn, "enter", "demo"], env))
except (TimeoutError, EOFError) as e:
    sys.exit(f"vorn enter demo: {e}")
PY
