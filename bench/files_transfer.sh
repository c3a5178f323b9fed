#!/usr/bin/env bash
# The file transfers against vorn-fake-service, each beside curl (and GNU tar)
# doing the same work on the same bytes:
#   download of one N MiB file     vorn files download   curl | tar -x
#   download of 10,000 small files vorn files download   curl | tar -x
#   download of 100,000 of them    vorn files download   curl | tar -x
#   upload of the N MiB file       vorn files upload     tar -c | curl -T -
#   upload of 10,000 small files   vorn files upload     tar -c | curl -T -
#   upload of 100,000 of them      vorn files upload     tar -c | curl -T -
#   read of the N MiB file         vorn files read -o    curl -o
# Each pair runs in interleaved rounds (bench/rounds_runner.cpp: every round
# runs both once, in a fresh random order), vorn compared with its peers round
# by round. Every run writes into a directory made for it, and removes it
# afterwards, both outside the timed part, so no run pays for the files of
# another; the peers run through bash (for the pipe, with pipefail).
# Usage: bench/files_transfer.sh [path/to/vorn] [path/to/vorn-fake-service] [MiB] [rounds]
# (MiB default 1024, rounds default 5). ONLY=<word> runs just the rows whose
# label holds the word (ONLY=upload).
set -euo pipefail
bin=$(realpath "${1:-build/cli/cmd/vorn/vorn}")
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
mib=${3:-1024}
rounds=${4:-5}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

. "$(dirname "$0")/fake_service.sh"
. "$(dirname "$0")/runner.sh"
runner=$(rounds_runner "$bin" "$work")

start_fake VORN_FAKE_FILES_MIB="$mib"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
mkdir -p "$HOME"
api="$url/api/computers/bench/files"
out="$work/out"
fresh=(--before "mkdir '$out'" --after "rm -rf '$out'")

# label, MiB moved, then vorn's words after the binary, "--peers", the peers'
# label and their command line (for bash -c).
compare() {
  local label=$1 size=$2 words=()
  shift 2
  case "$label" in *"${ONLY:-}"*) ;; *) return 0 ;; esac
  while [ "$1" != --peers ]; do words+=("$1"); shift; done
  echo "== $label"
  "$runner" --inherit-env --warmup 1 "$rounds" \
    "vorn" --mib "$size" --vs "$2" "${fresh[@]}" "$bin" "${words[@]}" \
    -- "$2" --mib "$size" "${fresh[@]}" "$(type -P bash)" -o pipefail -c "$3"
}

compare "download, one ${mib} MiB file" "$mib" \
  files download bench /big "$out" \
  --peers "curl | tar -x" "curl -sf '$api/download?path=%2Fbig' | tar -x -C '$out'"

compare "download, 10,000 files of 1 KiB" 10 \
  files download bench small "$out" \
  --peers "curl | tar -x" "curl -sf '$api/download?path=small' | tar -x -C '$out'"

# Here the time goes into making files: vorn's system calls per file against
# GNU tar's are what the figure compares.
compare "download, 100,000 files of 1 KiB" 100 \
  files download bench many "$out" \
  --peers "curl | tar -x" "curl -sf '$api/download?path=many' | tar -x -C '$out'"

mkdir -p "$work/src"
curl -sf "$api/read?path=%2Fbig" -o "$work/src/big.bin"
compare "upload, one ${mib} MiB file" "$mib" \
  files upload bench "$work/src/big.bin" /home/velkin \
  --peers "tar -c | curl -T -" "tar -c -C '$work/src' big.bin | curl -sf -T - '$api/upload?path=%2Fhome%2Fvelkin'"

# 1 KiB files cut from the start of the big one, 1,000 to a directory.
small_tree() {
  local dir=$1 count=$2 i
  mkdir -p "$dir"
  for ((i = 0; i < count / 1000; i++)); do
    mkdir "$dir/d$i"
    head -c 1024000 "$work/src/big.bin" | (cd "$dir/d$i" && split -b 1024 -a 3 -d - f)
  done
}
small_tree "$work/small" 10000
small_tree "$work/many" 100000

compare "upload, 10,000 files of 1 KiB" 10 \
  files upload bench "$work/small" /home/velkin \
  --peers "tar -c | curl -T -" "tar -c -C '$work' small | curl -sf -T - '$api/upload?path=%2Fhome%2Fvelkin'"

compare "upload, 100,000 files of 1 KiB" 100 \
  files upload bench "$work/many" /home/velkin \
  --peers "tar -c | curl -T -" "tar -c -C '$work' many | curl -sf -T - '$api/upload?path=%2Fhome%2Fvelkin'"

compare "read -o, one ${mib} MiB file" "$mib" \
  files read bench /big -o "$out/big.bin" \
  --peers "curl -o" "curl -sf -o '$out/big.bin' '$api/read?path=%2Fbig'"
