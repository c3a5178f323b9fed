#!/usr/bin/env bash
# Key echo and paste latency at the account shell's prompt: bare `vorn` on a
# pseudo-terminal against vorn-fake-service, beside bash with readline (and its
# bracketed paste on) on the same kind of pseudo-terminal. Keys alternate
# between a letter and a backspace, each timed from its write until the frame
# or echo that shows it is read back; then a 64 KiB bracketed paste, timed until
# it is drawn. Prints the median and 99th percentile of the keys and the paste's
# best of five, for each.
# Usage: bench/shell_latency.sh [path/to/vorn] [path/to/vorn-fake-service] [keystrokes]
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
keys=${3:-1000}

. "$(dirname "$0")/fake_service.sh"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" SHELL=/bin/bash PS1='$ ' TERM=xterm
export INPUTRC="$work/inputrc"
mkdir -p "$HOME"
echo "set enable-bracketed-paste on" >"$INPUTRC"
start_fake VORN_FAKE_API_KEY=vk_bench

PYTHONPATH="$(dirname "$0")" PYTHONDONTWRITEBYTECODE=1 python3 - "$keys" "$bin" "$url" <<'PY'
import os, sys, time
from key_echo import median_and_p99_ms, read_until, settle, terminal, time_keys

keys, vorn, url = int(sys.argv[1]), sys.argv[2], sys.argv[3]
PASTE = 64 * 1024

def measure(argv, env, sync, typed, erased, pasted):
    with terminal(argv, env) as fd:
        # The shell has started once it has run a line (keys typed while the
        # account shell still connects are ignored, so its first frame first).
        if sync[0]:
            read_until(fd, lambda s: sync[0] in s, 30.0)
        os.write(fd, sync[1])
        read_until(fd, lambda s: sync[2] in s, 30.0)
        settle(fd)
        samples = time_keys(fd, keys, typed, erased)
        pastes = []
        for _ in range(5):
            start = time.perf_counter_ns()
            os.write(fd, b"\x1b[200~" + b"a" * PASTE + b"\x1b[201~")
            read_until(fd, pasted, 60.0)
            pastes.append(time.perf_counter_ns() - start)
            os.write(fd, b"\x15")
            settle(fd)
    return samples, pastes

def report(name, result):
    samples, pastes = result
    median, p99 = median_and_p99_ms(samples)
    print(f"{name:<12} key median {median:7.3f} ms, p99 {p99:7.3f} ms "
          f"({len(samples)} keys); 64 KiB paste {min(pastes) / 1e6:8.3f} ms", flush=True)

# A frame of the shell is the prompt line, then the cursor put back with "\r".
env = dict(os.environ)
report("bash", measure(["bash", "--norc", "--noprofile", "-i"], env, (None, b"echo sync-''ok\r", b"sync-ok"),
                       lambda s: b"x" in s, lambda s: b"\x08" in s, lambda s: s.count(b"a") >= PASTE))
env.update(VORN_BASE_URL=url, VORN_API_KEY="vk_bench", NO_COLOR="1")
try:
    report("vorn shell", measure([vorn], env, (b"vorn> ", b"pwd\r", b"\n/\r\n"),
                                     lambda s: b"vorn> x\r" in s, lambda s: b"vorn> \r" in s,
                                     lambda s: b"aaaa\r" in s))
except (TimeoutError, EOFError) as e:
    sys.exit(f"vorn: {e}")
PY
