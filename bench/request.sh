#!/usr/bin/env bash
# One API request through vorn beside curl fetching the same URL from the fake
# service: what vorn adds on top of the bare HTTP round trip (start-up, client,
# validation, output). Usage: bench/request.sh [path/to/vorn] [path/to/vorn-fake-service]
# With VORN_BEFORE=<another vorn binary>, it runs the same request in the same
# measure, so a change is seen before and after under the same load.
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
before=${VORN_BEFORE:-}
[ -z "$before" ] || [ -x "$before" ] || { echo "no vorn binary at $before (VORN_BEFORE)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/setup installs it)" >&2; exit 1; }

. "$(dirname "$0")/fake_service.sh"

start_fake VORN_FAKE_API_KEY=vk_bench

# A private configuration home, so nothing of the user's is read.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
mkdir -p "$HOME"
"$bin" list --json >/dev/null

commands=("$bin list --json")
if [ -n "$before" ]; then
  "$before" list --json >/dev/null
  commands+=("$before list --json")
fi
if command -v curl >/dev/null; then
  commands=("curl -s -H 'Authorization: Bearer vk_bench' $url/api/computers" "${commands[@]}")
else
  echo "curl is not installed; timing vorn alone" >&2
fi
hyperfine -N --warmup 20 --runs 300 --export-json "$work/out.json" "${commands[@]}" >/dev/null
python3 - "$work/out.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for r in results:
    print(f'{r["command"][:60]:<60} {r["mean"]*1e3:7.3f} ms ± {r["stddev"]*1e3:.3f}, median {r["median"]*1e3:7.3f} ms')
if results[0]["command"].startswith("curl"):
    for r in results[1:]:
        print(f'{r["command"][:48]:<48} / curl: {r["mean"] / results[0]["mean"]:.2f} (medians {r["median"] / results[0]["median"]:.2f})')
PY
