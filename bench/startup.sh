#!/usr/bin/env bash
# Start-up cost of vorn beside `true`, interleaved: each round runs every command
# once, in a fresh random order, so a machine whose speed drifts (a shared, busy
# one) slows every command alike; medians over the rounds and their ratios to
# `true`, with the minor page faults of each run.
# Usage: bench/startup.sh [path/to/vorn] [rounds]   (rounds default 200, at least 150)
# The binaries are measured stripped, as installed.
# Beside the quick answers, `list --json` against a refused loopback port: the
# fixed cost of every network command (client, threads, connect), with no
# server time in it, beside the same command refused at an unknown flag.
# With VORN_BEFORE=<another vorn binary>, its commands join the same rounds,
# so a change is measured before and after under the same load.
# The loop is bench/startup_runner.cpp: the build's own (build/bench/startup_runner,
# built with the tests) when there is one, or compiled here into a temporary
# directory.
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
rounds=${2:-200}
before=${VORN_BEFORE:-}
[ -x "$bin" ] || { echo "no vorn binary at $bin (make build)" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no vorn binary at $before (VORN_BEFORE)" >&2; exit 1; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "rounds must be a positive number" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
runner="$(dirname "$bin")/../../../bench/startup_runner"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ ! -x "$runner" ]; then
  runner="$tmp/startup_runner"
  "${CXX:-c++}" -std=c++20 -O2 -o "$runner" "$here/startup_runner.cpp"
fi
# Measured as installed: `make install` and the package strip the binary, and
# its symbol table costs a few page faults at every start.
if command -v strip >/dev/null; then
  strip -o "$tmp/vorn" "$bin" && bin=$tmp/vorn
  if [ -n "$before" ]; then strip -o "$tmp/vorn-before" "$before" && before=$tmp/vorn-before; fi
fi

# Port 1 on loopback: nothing listens there on a machine that runs this.
refused=http://127.0.0.1:1
net_env=("VORN_BASE_URL=$refused" "VORN_API_KEY=vk_bench" "XDG_CONFIG_HOME=$tmp/config")
out=$(env -i "${net_env[@]}" HOME="$tmp" "$bin" list --json 2>&1 || true)
case $out in
  *"connection refused"*) ;;
  *) echo "list --json against $refused did not fail with a refused connection: $out" >&2; exit 1 ;;
esac

args=("true" "$(type -P true)")
add() {
  local label=$1 vorn=$2
  args+=(-- "${label}vorn --check" "$vorn" --check)
  args+=(-- "${label}vorn --version" "$vorn" --version)
  args+=(-- "${label}vorn __complete ''" "$vorn" __complete "")
  # The same command stopped at an unknown flag: the dispatch without the
  # network, so the difference is what the request costs.
  args+=(-- "${label}vorn list, bad flag" --status 2 "${net_env[@]}" "$vorn" list --json --no-such-flag)
  args+=(-- "${label}vorn list, refused" --status 1 "${net_env[@]}" "$vorn" list --json)
}
add "" "$bin"
[ -z "$before" ] || add "before: " "$before"
"$runner" "$rounds" "${args[@]}"
