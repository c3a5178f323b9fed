#!/usr/bin/env bash
# Streams N MiB (default 256) of service log frames from the fake service through
# `vorn service logs --follow` to /dev/null, in human and JSON mode, beside curl
# reading the same stream; then one 15 MiB frame, beside curl reading that one.
# Rounds are interleaved (default 5) and the median of each measure counts: wall
# time, CPU time (user + system), peak memory and context switches, with the
# ratios to curl of the same rounds. A second vorn binary (an older build) given
# as the fourth argument runs in the same rounds for a before/after comparison.
# Usage: bench/service_logs.sh [path/to/vorn] [path/to/vorn-fake-service] [MiB] [path/to/other-vorn]
# Environment: ROUNDS (default 5).
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
mib=${3:-256}
other=${4:-}
rounds=${ROUNDS:-5}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

. "$(dirname "$0")/fake_service.sh"

start_fake VORN_FAKE_SERVICE_LOG_MIB="$mib" VORN_FAKE_API_KEY=vk_bench

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
mkdir -p "$HOME"

# One run appended to $work/<name>: wall s, CPU s, peak KiB, context switches.
measure() {
  local name=$1 start end
  shift
  start=$(date +%s%N)
  /usr/bin/time -f "%U %S %M %w %c" -o "$work/time" "$@" >/dev/null
  end=$(date +%s%N)
  read -r user sys kib vol invol <"$work/time"
  echo "$(((end - start) / 1000)) $user $sys $kib $((vol + invol))" >>"$work/$name"
}

logs="$url/api/computers/bench/service/logs?follow=true"
big="$url/api/computers/bench-big/service/logs?follow=true"
names=(curl human json curl_big big big_json)
[ -n "$other" ] && names+=(other_human other_json other_big other_big_json)
for _ in $(seq "$rounds"); do
  measure curl curl -sN -H "Authorization: Bearer vk_bench" "$logs"
  measure human "$bin" service logs bench --follow
  measure json "$bin" service logs bench --follow --json
  measure curl_big curl -sN -H "Authorization: Bearer vk_bench" "$big"
  measure big "$bin" service logs bench-big --follow
  measure big_json "$bin" service logs bench-big --follow --json
  if [ -n "$other" ]; then
    measure other_human "$other" service logs bench --follow
    measure other_json "$other" service logs bench --follow --json
    measure other_big "$other" service logs bench-big --follow
    measure other_big_json "$other" service logs bench-big --follow --json
  fi
done

python3 - "$work" "$mib" "${names[@]}" <<'PY'
import statistics, sys
work, mib, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
runs = {}
for n in names:
    rows = [list(map(float, l.split())) for l in open(f"{work}/{n}")]
    med = lambda i: statistics.median(r[i] for r in rows)
    runs[n] = dict(wall=med(0) / 1e6, cpu=statistics.median(r[1] + r[2] for r in rows), kib=med(3), cs=med(4))
def row(label, n, peer):
    r, p = runs[n], runs[peer]
    ratio = "" if n == peer else f"  ({r['wall'] / p['wall']:.2f}x curl wall, {r['cpu'] / max(p['cpu'], 0.005):.2f}x CPU)"
    print(f"  {label:<20} wall {r['wall']:6.3f} s  CPU {r['cpu']:5.2f} s  peak {r['kib'] / 1024:5.1f} MiB  "
          f"switches {r['cs']:6.0f}{ratio}")
for title, peer, runs_of in ((f"{mib} MiB of service log frames", "curl", ("human", "json")),
                             ("one 15 MiB frame", "curl_big", ("big", "big_json"))):
    print(f"{title} (median of {len(open(f'{work}/curl').readlines())} rounds)")
    row("curl -sN", peer, peer)
    for who, prefix in (("vorn", ""), ("other vorn", "other_")):
        if prefix + runs_of[0] in runs:
            row(who, prefix + runs_of[0], peer)
            row(who + " --json", prefix + runs_of[1], peer)
PY
