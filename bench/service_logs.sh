#!/usr/bin/env bash
# Streams N MiB (default 256) of service log frames from the fake service through
# `vorn service logs --follow` to /dev/null, in human and JSON mode, beside curl
# reading the same stream; then one 15 MiB frame. Reports time, throughput, the
# ratio to curl and peak memory.
# Usage: bench/service_logs.sh [path/to/vorn] [path/to/vorn-fake-service] [MiB]
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
mib=${3:-256}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

. "$(dirname "$0")/fake_service.sh"

start_fake VORN_FAKE_SERVICE_LOG_MIB="$mib" VORN_FAKE_API_KEY=vk_bench

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
mkdir -p "$HOME"

# One run: wall time in seconds and peak memory in KiB, on one line.
measure() {
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc) $(cat "$work/rss")"
}

logs="$url/api/computers/bench/service/logs?follow=true"
read -r curl_s curl_kib < <(measure curl -sN -H "Authorization: Bearer vk_bench" "$logs")
read -r human_s human_kib < <(measure "$bin" service logs bench --follow)
read -r json_s json_kib < <(measure "$bin" service logs bench --follow --json)
read -r big_s big_kib < <(measure "$bin" service logs bench-big --follow)
read -r bigjson_s bigjson_kib < <(measure "$bin" service logs bench-big --follow --json)

python3 - "$mib" "$curl_s" "$curl_kib" "$human_s" "$human_kib" "$json_s" "$json_kib" \
  "$big_s" "$big_kib" "$bigjson_s" "$bigjson_kib" <<'PY'
import sys
mib = int(sys.argv[1])
curl_s, curl_kib, human_s, human_kib, json_s, json_kib, big_s, big_kib, bigjson_s, bigjson_kib = map(float, sys.argv[2:])
mb = mib * 1.048576
def row(name, s, kib, ratio=True):
    extra = f", {s / curl_s:.2f}x curl" if ratio else ""
    print(f"{name:<22} {s:6.2f} s  {mb / s:6.0f} MB/s{extra}, peak memory {kib / 1024:.1f} MiB")
print(f"{mib} MiB of service log frames")
row("curl -sN", curl_s, curl_kib, ratio=False)
row("vorn (human)", human_s, human_kib)
row("vorn --json", json_s, json_kib)
print(f"one 15 MiB frame: human {big_s:.2f} s, peak memory {big_kib / 1024:.1f} MiB; "
      f"--json {bigjson_s:.2f} s, peak memory {bigjson_kib / 1024:.1f} MiB")
PY
