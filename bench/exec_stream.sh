#!/usr/bin/env bash
# Streams N MiB (default 256) of exec output frames from the fake service through
# `vorn exec` (human and --json) to /dev/null, beside curl reading the same
# stream to /dev/null: interleaved rounds (bench/rounds_runner.cpp: every round
# runs each once, in a fresh random order), each vorn run compared with curl's
# in the same round; throughput, CPU time and peak memory.
# Usage: bench/exec_stream.sh [path/to/vorn] [path/to/vorn-fake-service] [MiB] [rounds]
# (rounds default 10).
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
mib=${3:-256}
rounds=${4:-10}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

. "$(dirname "$0")/fake_service.sh"
. "$(dirname "$0")/runner.sh"
runner=$(rounds_runner "$bin" "$work")

start_fake VORN_FAKE_EXEC_MIB="$mib"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
mkdir -p "$HOME"
"$runner" --inherit-env --warmup 1 "$rounds" \
  curl --mib "$mib" "$(type -P curl)" -sf -X POST -H "Content-Type: application/json" \
    -d '{"command":"cat","cwd":"/home/velkin"}' "$url/api/computers/bench/exec/stream" \
  -- "vorn exec" --mib "$mib" --vs curl "$bin" exec bench '\--' cat \
  -- "vorn exec --json" --mib "$mib" --vs curl "$bin" exec --json bench '\--' cat
