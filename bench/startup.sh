#!/usr/bin/env bash
# Start-up cost of vorn beside `true`: hyperfine runs each command many times and
# the ratios to `true` are printed last. Usage: bench/startup.sh [path/to/vorn]
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/setup installs it)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine -N --warmup 50 --runs 500 --export-json "$out" \
  "true" "$bin --check" "$bin --version" "$bin __complete ''" >/dev/null
python3 - "$out" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["mean"]
for r in results:
    print(f'{r["command"]:<40} {r["mean"]*1e3:7.3f} ms ± {r["stddev"]*1e3:.3f}  ({r["mean"]/base:.2f}× true)')
PY
