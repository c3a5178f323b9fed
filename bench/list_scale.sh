#!/usr/bin/env bash
# `vorn list --json` over accounts of many computers, beside curl fetching the
# same reply and `curl | jq -c .` reading it (through sh, for the pipe):
# interleaved rounds (bench/rounds_runner.cpp: every round runs each once, in a
# fresh random order), vorn's time compared round by round with each of the
# two, and the peak memory of each (for the pipeline, its largest process: jq).
# Usage: bench/list_scale.sh [path/to/vorn] [path/to/vorn-fake-service]
# with COUNTS="1000 80000 100000" (the default) choosing the account sizes and
# ROUNDS the rounds per size (default 60 for up to 10,000 computers, 10 above).
# Targets: 1,000 computers ≤ 1.0× curl; 80,000 ≤ 0.5× curl | jq and no more
# memory than jq; 100,000 listed.
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
bin=$(realpath "$bin")

. "$(dirname "$0")/fake_service.sh"
. "$(dirname "$0")/runner.sh"
runner=$(rounds_runner "$bin" "$work")

for n in ${COUNTS:-1000 80000 100000}; do
  if [ -n "$fake_pid" ]; then kill "$fake_pid"; wait "$fake_pid" 2>/dev/null || true; fake_pid=; fi
  rm -f "$work/url"
  start_fake VORN_FAKE_API_KEY=vk_bench VORN_FAKE_COMPUTERS="$n"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
  mkdir -p "$HOME"
  fetch=(curl -s -H "Authorization: Bearer vk_bench" "$url/api/computers")
  "${fetch[@]}" >"$work/reply.json"
  echo "== $n computers ($(stat -c %s "$work/reply.json") bytes)"
  if ! "$bin" list --json >"$work/list.json" 2>&1 || [ "$(jq '.computers | length' "$work/list.json")" != "$n" ]; then
    echo "  vorn did not list them: $(head -c 200 "$work/list.json")"
    continue
  fi

  rounds=${ROUNDS:-$(( n > 10000 ? 10 : 60 ))}
  "$runner" --inherit-env --warmup 2 "$rounds" \
    curl "$(type -P curl)" "${fetch[@]:1}" \
    -- "curl | jq -c ." /bin/sh -c "${fetch[*]@Q} | jq -c ." \
    -- "vorn list --json" --vs curl --vs "curl | jq -c ." "$bin" list --json
done
