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
"$runner" --inherit-env --warmup 1 "$rounds" "${args[@]}"
