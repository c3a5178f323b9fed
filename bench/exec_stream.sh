#!/usr/bin/env bash
# Streams N MiB (default 256) of exec output frames from the fake service through
# `vorn exec` to /dev/null and reports throughput and peak memory, beside curl
# reading the same stream to /dev/null. Each is run three times and the fastest
# run counts.
# Usage: bench/exec_stream.sh [path/to/vorn] [path/to/vorn-fake-service] [MiB]
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
mib=${3:-256}

. "$(dirname "$0")/fake_service.sh"

start_fake VORN_FAKE_EXEC_MIB="$mib"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
mkdir -p "$HOME"
# The best of three wall times in nanoseconds, and the peak memory in KiB.
measure() {
  local best=0 peak=0 start end rss
  for _ in 1 2 3; do
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null
    end=$(date +%s%N)
    rss=$(tail -n1 "$work/rss")
    if [ "$best" -eq 0 ] || [ $((end - start)) -lt "$best" ]; then best=$((end - start)); fi
    if [ "$rss" -gt "$peak" ]; then peak=$rss; fi
  done
  echo "$best $peak"
}
vorn_result=$(measure "$bin" exec bench -- cat)
curl_result=$(measure curl -sf -X POST -H "Content-Type: application/json" -d '{"command":"cat","cwd":"/home/velkin"}' \
  "$url/api/computers/bench/exec/stream")
python3 - "$mib" $vorn_result $curl_result <<'PY'
import sys
mib = int(sys.argv[1])
vorn_s, rss_kib, curl_s = int(sys.argv[2]) / 1e9, int(sys.argv[3]), int(sys.argv[4]) / 1e9
rate = lambda s: mib * 1.048576 / s
print(f"{mib} MiB: vorn {vorn_s:.2f} s ({rate(vorn_s):.0f} MB/s, peak memory {rss_kib / 1024:.1f} MiB), "
      f"curl {curl_s:.2f} s ({rate(curl_s):.0f} MB/s); vorn at {100 * curl_s / vorn_s:.0f} % of curl's throughput")
PY
