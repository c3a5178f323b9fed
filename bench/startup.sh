#!/usr/bin/env bash
# Start-up cost of vorn beside `true`, interleaved: each round runs every command
# once, in a fresh random order, so a machine whose speed drifts (a shared, busy
# one) slows every command alike; medians over the rounds and the per-round
# ratios to `true` (median, quartiles, range), with the minor page faults of
# each run.
# Usage: bench/startup.sh [path/to/vorn] [rounds]   (rounds default 200, at least 150)
# The binaries are measured stripped, as installed.
# Beside the quick answers, `list --json` against a refused loopback port: the
# fixed cost of every network command (client, threads, connect), with no
# server time in it, beside the same command refused at an unknown flag.
# With VORN_BEFORE=<another vorn binary>, its commands join the same rounds,
# so a change is measured before and after under the same load (each new
# command is also set against its old self, round by round).
# The loop is bench/rounds_runner.cpp (see bench/runner.sh).
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
rounds=${2:-200}
before=${VORN_BEFORE:-}
[ -x "$bin" ] || { echo "no vorn binary at $bin (make build)" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no vorn binary at $before (VORN_BEFORE)" >&2; exit 1; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "rounds must be a positive number" >&2; exit 1; }

. "$(dirname "$0")/runner.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
runner=$(rounds_runner "$bin" "$tmp")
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
  local label=$1 vorn=$2 vs=()
  # The new binary's commands against `true` and, when there is one, the old binary's same command.
  peers_of() { vs=(--vs true); [ -n "$label" ] || [ -z "$before" ] || vs+=(--vs "before: $1"); }
  peers_of "vorn --check"
  args+=(-- "${label}vorn --check" "${vs[@]}" "$vorn" --check)
  peers_of "vorn --version"
  args+=(-- "${label}vorn --version" "${vs[@]}" "$vorn" --version)
  peers_of "vorn __complete ''"
  args+=(-- "${label}vorn __complete ''" "${vs[@]}" "$vorn" __complete "")
  # The same command stopped at an unknown flag: the dispatch without the
  # network, so the difference is what the request costs.
  peers_of "vorn list, bad flag"
  args+=(-- "${label}vorn list, bad flag" --status 2 "${vs[@]}" "${net_env[@]}" "$vorn" list --json --no-such-flag)
  peers_of "vorn list, refused"
  args+=(-- "${label}vorn list, refused" --status 1 "${vs[@]}" "${net_env[@]}" "$vorn" list --json)
}
add "" "$bin"
[ -z "$before" ] || add "before: " "$before"
"$runner" "$rounds" "${args[@]}"
