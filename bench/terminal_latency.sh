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

PYTHONPATH="$(dirname "$0")" PYTHONDONTWRITEBYTECODE=1 python3 - "$keys" "$bin" "$url" <<'PY'
import os, sys
from key_echo import median_and_p99_ms, read_until, settle, terminal, time_keys

keys, vorn, url = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def wait_for(fd, needle, seconds=10.0):
    """Reads until `needle` has arrived; returns what came with it."""
    return read_until(fd, lambda s: needle in s, seconds, repr(needle))

def measure(argv, env):
    with terminal(argv, env) as fd:
        # The shell has started once it has run a line (the quotes keep the
        # line's own echo from matching).
        os.write(fd, b"echo sync-''ok\r")
        wait_for(fd, b"sync-ok", 30.0)
        settle(fd)
        return time_keys(fd, keys, lambda s: b"x" in s, lambda s: b"\x08" in s, (repr(b"x"), repr(b"\x08")))

def report(name, samples):
    median, p99 = median_and_p99_ms(samples)
    print(f"{name:<16} median {median:7.3f} ms, "
          f"p99 {p99:7.3f} ms  ({len(samples)} keystrokes)", flush=True)

env = dict(os.environ)
report("local bash", measure(["bash", "--norc", "--noprofile", "-i"], env))
env.update(VORN_BASE_URL=url, VORN_API_KEY="vk_bench", NO_COLOR="1")
try:
    report("vorn enter demo", measure([vorn, "enter", "demo"], env))
except (TimeoutError, EOFError) as e:
    sys.exit(f"vorn enter demo: {e}")
PY
