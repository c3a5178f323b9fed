#!/usr/bin/env bash
# Start-up cost of vorn beside `true`, interleaved: each round runs every command
# once, in a fresh random order, so a machine whose speed drifts (a shared, busy
# one) slows every command alike; medians over the rounds and their ratios to
# `true`, with the minor page faults of each run.
# Usage: bench/startup.sh [path/to/vorn] [rounds]   (rounds default 200, at least 150)
# With VORN_BEFORE=<another vorn binary>, its three commands join the same rounds,
# so a change is measured before and after under the same load.
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
rounds=${2:-200}
[ -x "$bin" ] || { echo "no vorn binary at $bin (make build)" >&2; exit 1; }
exec python3 - "$bin" "$rounds" "${VORN_BEFORE:-}" <<'PY'
import os, random, shutil, statistics, sys, time

vorn, rounds, before = sys.argv[1], int(sys.argv[2]), sys.argv[3]
commands = [("true", [shutil.which("true")])]
for label, binary in [("", vorn)] + ([("before: ", before)] if before else []):
    commands += [
        (f"{label}vorn --check", [binary, "--check"]),
        (f"{label}vorn --version", [binary, "--version"]),
        (f"{label}vorn __complete ''", [binary, "__complete", ""]),
    ]
# A fixed, empty-ish environment: no configuration or colour settings of the
# person running it change what vorn does at start.
env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("TMPDIR", "/tmp"), "LANG": "C.UTF-8"}
null = os.open(os.devnull, os.O_RDWR)
actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]

def run(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} exited {os.waitstatus_to_exitcode(status)}")
    return elapsed, usage.ru_minflt

times = {name: [] for name, _ in commands}
faults = {name: [] for name, _ in commands}
for _ in range(20):  # warm the page cache and the CPU's frequency
    for _, argv in commands:
        run(argv)
order = list(commands)
for _ in range(rounds):
    random.shuffle(order)
    for name, argv in order:
        t, f = run(argv)
        times[name].append(t)
        faults[name].append(f)

base = statistics.median(times["true"])
print(f"{rounds} interleaved rounds, medians")
for name, _ in commands:
    m = statistics.median(times[name])
    print(f"{name:<30} {m / 1e6:7.3f} ms  {m / base:5.2f}× true  {statistics.median(faults[name]):5.0f} page faults")
PY
