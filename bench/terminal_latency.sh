#!/usr/bin/env bash
# Keystroke echo latency of a remote terminal: keystrokes typed one at a time on
# a pseudo-terminal into `vorn enter demo` against vorn-fake-service, each timed
# from its write until its echo is read back, beside the same through a plain
# local bash on a pseudo-terminal as the floor. Both shells are bash, without
# the user's start-up files; the keys alternate between a letter and a
# backspace, so the line never grows. Both terminals stay open, and the keys
# are typed in rounds (default 10), each round a batch into each terminal in a
# fresh random order; prints the median and 99th percentile of each over all
# keys, and vorn's per-round median against bash's of the same round: the
# added time and the ratio, each as median [quartiles] (range).
# Usage: bench/terminal_latency.sh [path/to/vorn] [path/to/vorn-fake-service] [keystrokes] [rounds]
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
keys=${3:-1000}
rounds=${4:-10}

. "$(dirname "$0")/fake_service.sh"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" SHELL=/bin/bash PS1='$ ' TERM=xterm
mkdir -p "$HOME"
start_fake VORN_FAKE_API_KEY=vk_bench

PYTHONPATH="$(dirname "$0")" PYTHONDONTWRITEBYTECODE=1 python3 - "$keys" "$rounds" "$bin" "$url" <<'PY'
import contextlib, os, statistics, sys
from key_echo import interleave, median_and_p99_ms, read_until, settle, spread, terminal, time_keys

keys, rounds, vorn, url = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
# An even batch, so every round leaves the line empty.
batch = max(2, keys // rounds // 2 * 2)
TYPED, ERASED = (lambda s: b"x" in s), (lambda s: b"\x08" in s)

def wait_for(fd, needle, seconds=10.0):
    """Reads until `needle` has arrived; returns what came with it."""
    return read_until(fd, lambda s: needle in s, seconds, repr(needle))

def started(fd):
    # The shell has started once it has run a line (the quotes keep the
    # line's own echo from matching).
    os.write(fd, b"echo sync-''ok\r")
    wait_for(fd, b"sync-ok", 30.0)
    settle(fd)
    time_keys(fd, 20, TYPED, ERASED)  # warm-up, not counted

def one_round(name, fd):
    return time_keys(fd, batch, TYPED, ERASED, (repr(b"x"), repr(b"\x08")))

bash_env = dict(os.environ)
vorn_env = dict(os.environ, VORN_BASE_URL=url, VORN_API_KEY="vk_bench", NO_COLOR="1")
try:
    with contextlib.ExitStack() as stack:
        fds = {"local bash": stack.enter_context(terminal(["bash", "--norc", "--noprofile", "-i"], bash_env)),
               "vorn enter demo": stack.enter_context(terminal([vorn, "enter", "demo"], vorn_env))}
        for fd in fds.values():
            started(fd)
        results = interleave(fds, rounds, one_round)
except (TimeoutError, EOFError) as e:
    sys.exit(f"terminal latency: {e}")

print(f"{rounds} interleaved rounds of {batch} keystrokes into each terminal")
for name, batches in results.items():
    median, p99 = median_and_p99_ms([t for b in batches for t in b])
    print(f"{name:<16} median {median:7.3f} ms, p99 {p99:7.3f} ms  ({batch * rounds} keystrokes)")
per_round = {name: [statistics.median(b) / 1e6 for b in batches] for name, batches in results.items()}
added = [v - b for v, b in zip(per_round["vorn enter demo"], per_round["local bash"])]
ratio = [v / b for v, b in zip(per_round["vorn enter demo"], per_round["local bash"])]
print(f"vorn per round: {spread(added, ' ms')} added, {spread(ratio)} local bash's median")
PY
