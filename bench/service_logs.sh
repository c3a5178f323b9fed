#!/usr/bin/env bash
# Streams N MiB (default 256) of service log frames from the fake service through
# `vorn service logs --follow` to /dev/null, in human and JSON mode, beside curl
# reading the same stream; then one 15 MiB frame, beside curl reading that one.
# Interleaved rounds (bench/rounds_runner.cpp: every round runs each command
# once, in a fresh random order; default 10): wall time, CPU time (user +
# system), peak memory and context switches, and each vorn run's wall and CPU
# times against curl's in the same round. A second vorn binary (an older build)
# given as the fourth argument runs in the same rounds for a before/after
# comparison, each new command also set against its old self.
# Run as root, two more rows run vorn as another user (uid 65534) into a pipe
# read by `cat`: one the other user's own shell made, which vorn may open again
# for its non-blocking writes, and one of root's ("root's pipe"), which it may
# not, and writes through the description it was given; the second is set
# against the first.
# Usage: bench/service_logs.sh [path/to/vorn] [path/to/vorn-fake-service] [MiB] [path/to/other-vorn]
# Environment: ROUNDS (default 10).
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
mib=${3:-256}
other=${4:-}
rounds=${ROUNDS:-10}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

. "$(dirname "$0")/fake_service.sh"
. "$(dirname "$0")/runner.sh"
runner=$(rounds_runner "$bin" "$work")

start_fake VORN_FAKE_SERVICE_LOG_MIB="$mib" VORN_FAKE_API_KEY=vk_bench

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
mkdir -p "$HOME"

curl_logs=("$(type -P curl)" -sN -H "Authorization: Bearer vk_bench")
args=(curl --mib "$mib" "${curl_logs[@]}" "$url/api/computers/bench/service/logs?follow=true"
      -- "curl, 15 MiB frame" --mib 15 "${curl_logs[@]}" "$url/api/computers/bench-big/service/logs?follow=true")
# label, peer, MiB, then the command's words after the binary.
add() {
  local label=$1 peer=$2 size=$3 vs=(--vs "$2")
  shift 3
  [ -z "$other" ] || vs+=(--vs "other $label")
  args+=(-- "$label" --mib "$size" "${vs[@]}" "$bin" "$@")
  [ -z "$other" ] || args+=(-- "other $label" --mib "$size" --vs "$peer" "$other" "$@")
}
add "vorn" curl "$mib" service logs bench --follow
add "vorn --json" curl "$mib" service logs bench --follow --json
add "vorn, 15 MiB frame" "curl, 15 MiB frame" 15 service logs bench-big --follow
add "vorn --json, 15 MiB frame" "curl, 15 MiB frame" 15 service logs bench-big --follow --json
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  # The other user looks into the scratch directory for its configuration.
  chmod 755 "$work" "$HOME"
  stranger=("$(type -P setpriv)" --reuid=65534 --regid=65534 --clear-groups)
  logs="\"\$0\" service logs bench --follow"
  shell=$(type -P bash)
  args+=(-- "vorn as another user" --mib "$mib"
         "${stranger[@]}" "$shell" -c "set -o pipefail; $logs | cat >/dev/null" "$(realpath "$bin")"
         -- "vorn as another user, root's pipe" --mib "$mib" --vs "vorn as another user"
         "$shell" -c "set -o pipefail; ${stranger[*]} $logs | cat >/dev/null" "$(realpath "$bin")")
else
  echo "not root (or no setpriv): the rows as another user are left out" >&2
fi
"$runner" --inherit-env --warmup 1 "$rounds" "${args[@]}"
