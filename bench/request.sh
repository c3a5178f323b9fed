#!/usr/bin/env bash
# One API request through vorn beside curl fetching the same URL from the fake
# service: what vorn adds on top of the bare HTTP round trip (start-up, client,
# validation, output). The two are interleaved (bench/rounds_runner.cpp: every
# round runs each once, in a fresh random order) and compared round by round.
# Usage: bench/request.sh [path/to/vorn] [path/to/vorn-fake-service] [rounds]
# (rounds default 200). With VORN_BEFORE=<another vorn binary>, it runs the same
# request in the same rounds, so a change is seen before and after under the
# same load.
set -euo pipefail
bin=${1:-build/cli/cmd/vorn/vorn}
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
rounds=${3:-200}
before=${VORN_BEFORE:-}
[ -z "$before" ] || [ -x "$before" ] || { echo "no vorn binary at $before (VORN_BEFORE)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

. "$(dirname "$0")/fake_service.sh"
. "$(dirname "$0")/runner.sh"
runner=$(rounds_runner "$bin" "$work")

start_fake VORN_FAKE_API_KEY=vk_bench

# A private configuration home, so nothing of the user's is read.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
mkdir -p "$HOME"
"$bin" list --json >/dev/null

vs=(--vs curl)
[ -z "$before" ] || vs+=(--vs "before: vorn list --json")
args=(curl "$(type -P curl)" -s -H "Authorization: Bearer vk_bench" "$url/api/computers"
      -- "vorn list --json" "${vs[@]}" "$bin" list --json)
if [ -n "$before" ]; then
  "$before" list --json >/dev/null
  args+=(-- "before: vorn list --json" --vs curl "$before" list --json)
fi
"$runner" --inherit-env --warmup 20 "$rounds" "${args[@]}"
