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

python3 - "$keys" "$bin" "$url" <<'PY'
import fcntl, math, os, pty, select, signal, statistics, struct, sys, termios, time

keys, vorn, url = int(sys.argv[1]), sys.argv[2], sys.argv[3]
PASTE = 64 * 1024

def read_until(fd, done, seconds=10.0):
    seen = b""
    deadline = time.monotonic() + seconds
    while not done(seen):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError(f"timed out; last output: {seen[-200:]!r}")
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            raise EOFError(f"the terminal closed; last output: {seen[-200:]!r}")
        seen += chunk
    return seen

def settle(fd, quiet=0.3):
    while select.select([fd], [], [], quiet)[0]:
        try:
            if not os.read(fd, 65536):
                return
        except OSError:
            return

def measure(argv, env, sync, typed, erased, pasted):
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    try:
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 200, 0, 0))
        # The shell has started once it has run a line (keys typed while the
        # account shell still connects are ignored, so its first frame first).
        if sync[0]:
            read_until(fd, lambda s: sync[0] in s, 30.0)
        os.write(fd, sync[1])
        read_until(fd, lambda s: sync[2] in s, 30.0)
        settle(fd)
        samples = []
        for i in range(keys):
            key, done = (b"x", typed) if i % 2 == 0 else (b"\x7f", erased)
            start = time.perf_counter_ns()
            os.write(fd, key)
            read_until(fd, done)
            samples.append(time.perf_counter_ns() - start)
        pastes = []
        for _ in range(5):
            start = time.perf_counter_ns()
            os.write(fd, b"\x1b[200~" + b"a" * PASTE + b"\x1b[201~")
            read_until(fd, pasted, 60.0)
            pastes.append(time.perf_counter_ns() - start)
            os.write(fd, b"\x15")
            settle(fd)
        os.write(fd, b"\x15exit\r")
        settle(fd, 2.0)
        return samples, pastes
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)

def report(name, result):
    samples, pastes = result
    ordered = sorted(samples)
    p99 = ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]
    print(f"{name:<12} key median {statistics.median(ordered) / 1e6:7.3f} ms, p99 {p99 / 1e6:7.3f} ms "
          f"({len(ordered)} keys); 64 KiB paste {min(pastes) / 1e6:8.3f} ms", flush=True)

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
