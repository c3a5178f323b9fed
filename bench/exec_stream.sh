#!/usr/bin/env bash
# Streams N MiB (default 256) of exec output frames from the fake service through
# `vorn exec` to /dev/null and reports throughput and peak memory.
# Usage: bench/exec_stream.sh [path/to/vorn] [path/to/vorn-fake-service] [MiB]
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
mib=${3:-256}

work=$(mktemp -d)
fake_pid=
cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

VORN_FAKE_EXEC_MIB=$mib "$fake_bin" >"$work/url" 2>/dev/null &
fake_pid=$!
for _ in $(seq 200); do [ -s "$work/url" ] && break; sleep 0.05; done
url=$(head -n1 "$work/url")
[ -n "$url" ] || { echo "the fake service did not start" >&2; exit 1; }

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
