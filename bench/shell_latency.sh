#!/usr/bin/env bash
# Key echo and paste latency at the account shell's prompt: bare `vorn` on a
# pseudo-terminal against vorn-fake-service, beside bash with readline (and its
# bracketed paste on) on the same kind of pseudo-terminal. Keys alternate
# between a letter and a backspace, each timed from its write until the frame
# or echo that shows it is read back; a 64 KiB bracketed paste is timed until
# it is drawn. Both stay open, and the work comes in rounds (default 10): each
# round types a batch of keys and one paste into each, in a fresh random order.
# Prints the median and 99th percentile of the keys and the median paste, for
# each, and vorn's per-round key median and paste against bash's of the same
# round, as median [quartiles] (range) of the ratios.
# Usage: bench/shell_latency.sh [path/to/vorn] [path/to/vorn-fake-service] [keystrokes] [rounds]
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
keys=${3:-1000}
rounds=${4:-10}

. "$(dirname "$0")/fake_service.sh"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" SHELL=/bin/bash PS1='$ ' TERM=xterm
export INPUTRC="$work/inputrc"
mkdir -p "$HOME"
echo "set enable-bracketed-paste on" >"$INPUTRC"
start_fake VORN_FAKE_API_KEY=vk_bench

PYTHONPATH="$(dirname "$0")" PYTHONDONTWRITEBYTECODE=1 python3 - "$keys" "$rounds" "$bin" "$url" <<'PY'
import contextlib, os, statistics, sys, time
from key_echo import interleave, median_and_p99_ms, read_until, settle, spread, terminal, time_keys

keys, rounds, vorn, url = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
PASTE = 64 * 1024
# An even batch, so every round leaves the line empty.
batch = max(2, keys // rounds // 2 * 2)

# What each program shows: (start-up text, a line to run, its answer), a typed
# key, an erased one, a drawn paste. A frame of the shell is the prompt line,
# then the cursor put back with "\r".
SHOWS = {
    "bash": ((None, b"echo sync-''ok\r", b"sync-ok"), lambda s: b"x" in s, lambda s: b"\x08" in s,
             lambda s: s.count(b"a") >= PASTE),
    "vorn shell": ((b"vorn> ", b"pwd\r", b"\n/\r\n"), lambda s: b"vorn> x\r" in s, lambda s: b"vorn> \r" in s,
                   lambda s: b"aaaa\r" in s),
}

def started(name, fd):
    # The shell has started once it has run a line (keys typed while the
    # account shell still connects are ignored, so its first frame first).
    sync, typed, erased, _ = SHOWS[name]
    if sync[0]:
        read_until(fd, lambda s: sync[0] in s, 30.0)
    os.write(fd, sync[1])
    read_until(fd, lambda s: sync[2] in s, 30.0)
    settle(fd)
    time_keys(fd, 20, typed, erased)  # warm-up, not counted

def one_round(name, fd):
    _, typed, erased, pasted = SHOWS[name]
    samples = time_keys(fd, batch, typed, erased)
    start = time.perf_counter_ns()
    os.write(fd, b"\x1b[200~" + b"a" * PASTE + b"\x1b[201~")
    read_until(fd, pasted, 60.0)
    paste = time.perf_counter_ns() - start
    os.write(fd, b"\x15")
    settle(fd)
    return samples, paste

bash_env = dict(os.environ)
vorn_env = dict(os.environ, VORN_BASE_URL=url, VORN_API_KEY="vk_bench", NO_COLOR="1")
try:
    with contextlib.ExitStack() as stack:
        fds = {"bash": stack.enter_context(terminal(["bash", "--norc", "--noprofile", "-i"], bash_env)),
               "vorn shell": stack.enter_context(terminal([vorn], vorn_env))}
        for name, fd in fds.items():
            started(name, fd)
        results = interleave(fds, rounds, one_round)
except (TimeoutError, EOFError) as e:
    sys.exit(f"shell latency: {e}")

print(f"{rounds} interleaved rounds of {batch} keys and one 64 KiB paste into each")
for name, rows in results.items():
    median, p99 = median_and_p99_ms([t for samples, _ in rows for t in samples])
    paste = statistics.median(p for _, p in rows) / 1e6
    print(f"{name:<12} key median {median:7.3f} ms, p99 {p99:7.3f} ms ({batch * rounds} keys); "
          f"paste median {paste:8.3f} ms")
keys_ratio = [statistics.median(v[0]) / statistics.median(b[0]) for v, b in zip(results["vorn shell"], results["bash"])]
paste_ratio = [v[1] / b[1] for v, b in zip(results["vorn shell"], results["bash"])]
print(f"vorn per round: keys {spread(keys_ratio)} bash's median, paste {spread(paste_ratio, digits=3)} bash's")
PY
