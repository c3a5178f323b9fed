# Sourced by the benches: rounds_runner <vorn binary> <scratch directory> prints
# the path of the timing loop (bench/rounds_runner.cpp), the build's own
# (build/bench/rounds_runner, built with the tests) when the binary given is in
# a build tree that has one, or compiled into the scratch directory.
rounds_runner() {
  local built
  built="$(dirname "$1")/../../../bench/rounds_runner"
  if [ -x "$built" ]; then
    echo "$built"
    return
  fi
  "${CXX:-c++}" -std=c++20 -O2 -o "$2/rounds_runner" "$(dirname "${BASH_SOURCE[0]}")/rounds_runner.cpp"
  echo "$2/rounds_runner"
}
