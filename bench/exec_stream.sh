#!/usr/bin/env bash
# Streams N MiB (default 256) of exec output frames from the fake service through
# `vorn exec` to /dev/null and reports throughput and peak memory.
# Usage: bench/exec_stream.sh [path/to/vorn] [path/to/vorn-fake-service] [MiB]
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
mib=${3:-256}

. "$(dirname "$0")/fake_service.sh"

start_fake VORN_FAKE_EXEC_MIB="$mib"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
mkdir -p "$HOME"
start=$(date +%s.%N)
/usr/bin/time -f "%M" -o "$work/rss" "$bin" exec bench -- cat >/dev/null
end=$(date +%s.%N)
python3 - "$mib" "$start" "$end" "$(cat "$work/rss")" <<'PY'
import sys
mib, start, end, rss_kib = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
seconds = end - start
print(f"{mib} MiB in {seconds:.2f} s: {mib * 1.048576 / seconds:.0f} MB/s, peak memory {rss_kib / 1024:.1f} MiB")
PY
