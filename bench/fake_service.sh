# Sourced by the benches that talk to vorn-fake-service. Makes $work (removed on
# exit, with the fake stopped) and offers start_fake, which runs the fake with
# the environment words given (VAR=value ...) and sets $url once it listens.
work=$(mktemp -d)
fake_pid=
cleanup() {
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_fake() {
  local program
  program=$(realpath "$fake_bin")
  (cd "$work" && exec env "$@" "$program") >"$work/url" 2>/dev/null &
  fake_pid=$!
  for _ in $(seq 200); do [ -s "$work/url" ] && break; sleep 0.05; done
  url=$(head -n1 "$work/url")
  [ -n "$url" ] || { echo "the fake service did not start" >&2; exit 1; }
}
