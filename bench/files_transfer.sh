#!/usr/bin/env bash
# The file transfers against vorn-fake-service, each beside curl (and GNU tar)
# doing the same work on the same bytes in the same run:
#   download of one N MiB file     vorn files download   curl | tar -x
#   download of 10,000 small files vorn files download   curl | tar -x
#   download of 100,000 of them    vorn files download   curl | tar -x
#   upload of the N MiB file       vorn files upload     tar -c | curl -T -
#   read of the N MiB file         vorn files read -o    curl -o
# Each is run three times and the fastest run counts; vorn's peak memory is the
# largest of its runs.
# Usage: bench/files_transfer.sh [path/to/vorn] [path/to/vorn-fake-service] [MiB]
set -euo pipefail
bin=$(realpath "${1:-build/cli/cmd/vorn/vorn}")
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
mib=${3:-1024}
runs=3

. "$(dirname "$0")/fake_service.sh"

start_fake VORN_FAKE_FILES_MIB="$mib"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
mkdir -p "$HOME"
api="$url/api/computers/bench/files"

# Runs the command line given (through bash -c) $runs times after a fresh
# output directory each time; prints the best wall time and the peak memory.
measure() {
  local best=0 peak=0 start end rss
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/rss" bash -c "$1" >/dev/null
    end=$(date +%s%N)
    rss=$(tail -n1 "$work/rss")
    if [ "$best" -eq 0 ] || [ $((end - start)) -lt "$best" ]; then best=$((end - start)); fi
    if [ "$rss" -gt "$peak" ]; then peak=$rss; fi
  done
  echo "$best $peak"
}

# label, MiB moved, vorn's command line, the peers' command line
compare() {
  local vorn_result peer_result
  vorn_result=$(measure "$3")
  peer_result=$(measure "$4")
  python3 - "$1" "$2" $vorn_result $peer_result <<'PY'
import sys
label, mib = sys.argv[1], float(sys.argv[2])
vorn_s, vorn_kib, peer_s = int(sys.argv[3]) / 1e9, int(sys.argv[4]), int(sys.argv[5]) / 1e9
rate = lambda s: mib * 1.048576 / s
print(f"{label}: vorn {vorn_s:.2f} s ({rate(vorn_s):.0f} MB/s, peak {vorn_kib / 1024:.1f} MiB), "
      f"peers {peer_s:.2f} s ({rate(peer_s):.0f} MB/s); vorn at {100 * peer_s / vorn_s:.0f} % of their throughput, "
      f"{vorn_s / peer_s:.2f}x their time")
PY
}

compare "download, one ${mib} MiB file" "$mib" \
  "'$bin' files download bench /big '$work/out'" \
  "curl -sf '$api/download?path=%2Fbig' | tar -x -C '$work/out'"

compare "download, 10,000 files of 1 KiB" 10 \
  "'$bin' files download bench small '$work/out'" \
  "curl -sf '$api/download?path=small' | tar -x -C '$work/out'"

# Here the time goes into making files: vorn's system calls per file against
# GNU tar's are what the figure compares.
compare "download, 100,000 files of 1 KiB" 100 \
  "'$bin' files download bench many '$work/out'" \
  "curl -sf '$api/download?path=many' | tar -x -C '$work/out'"

mkdir -p "$work/src"
curl -sf "$api/read?path=%2Fbig" -o "$work/src/big.bin"
compare "upload, one ${mib} MiB file" "$mib" \
  "'$bin' files upload bench '$work/src/big.bin' /home/velkin" \
  "tar -c -C '$work/src' big.bin | curl -sf -T - '$api/upload?path=%2Fhome%2Fvelkin'"

compare "read -o, one ${mib} MiB file" "$mib" \
  "'$bin' files read bench /big -o '$work/out/big.bin'" \
  "curl -sf -o '$work/out/big.bin' '$api/read?path=%2Fbig'"
