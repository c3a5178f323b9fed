#!/usr/bin/env bash
# `vorn list --json` over accounts of many computers, beside curl fetching the
# same reply and `curl | jq -c .` reading it: time (hyperfine, every command
# through the same shell) and peak memory (max RSS of vorn and of jq on the same
# reply). Usage: bench/list_scale.sh [path/to/vorn] [path/to/vorn-fake-service]
# with COUNTS="1000 80000 100000" (the default) choosing the account sizes.
# Targets: 1,000 computers ≤ 1.0× curl; 80,000 ≤ 0.5× curl | jq and no more
# memory than jq; 100,000 listed.
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
for tool in hyperfine curl jq; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed" >&2; exit 1; }
bin=$(realpath "$bin")

. "$(dirname "$0")/fake_service.sh"

for n in ${COUNTS:-1000 80000 100000}; do
  if [ -n "$fake_pid" ]; then kill "$fake_pid"; wait "$fake_pid" 2>/dev/null || true; fake_pid=; fi
  rm -f "$work/url"
  start_fake VORN_FAKE_API_KEY=vk_bench VORN_FAKE_COMPUTERS="$n"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
  mkdir -p "$HOME"
  fetch="curl -s -H 'Authorization: Bearer vk_bench' $url/api/computers"
  eval "$fetch" >"$work/reply.json"
  echo "== $n computers ($(stat -c %s "$work/reply.json") bytes)"
  if ! "$bin" list --json >"$work/list.json" 2>&1 || [ "$(jq '.computers | length' "$work/list.json")" != "$n" ]; then
    echo "  vorn did not list them: $(head -c 200 "$work/list.json")"
    continue
  fi

  runs=$(( n > 10000 ? 10 : 60 ))
  hyperfine --warmup 3 --runs "$runs" --export-json "$work/out.json" \
    "$fetch >/dev/null" "$fetch | jq -c . >/dev/null" "$bin list --json >/dev/null" >/dev/null
  vorn_kib=$( { /usr/bin/time -f %M "$bin" list --json >/dev/null; } 2>&1 | tail -n1)
  jq_kib=$( { /usr/bin/time -f %M jq -c . "$work/reply.json" >/dev/null; } 2>&1 | tail -n1)
  python3 - "$work/out.json" "$vorn_kib" "$jq_kib" <<'PY'
import json, sys
curl, jq, vorn = json.load(open(sys.argv[1]))["results"]
for name, r in (("curl", curl), ("curl | jq -c .", jq), ("vorn list --json", vorn)):
    print(f'  {name:<18} {r["median"]*1e3:8.1f} ms (mean {r["mean"]*1e3:.1f} ± {r["stddev"]*1e3:.1f})')
vorn_kib, jq_kib = int(sys.argv[2]), int(sys.argv[3])
print(f'  vorn / curl: {vorn["median"] / curl["median"]:.2f}   vorn / (curl | jq): {vorn["median"] / jq["median"]:.2f}')
print(f'  max RSS: vorn {vorn_kib / 1024:.1f} MiB, jq {jq_kib / 1024:.1f} MiB ({vorn_kib / jq_kib:.2f}x)')
PY
done
