#!/usr/bin/env bash
# A port forward by a real proxy agent (`vorn proxy start demo ...` against
# vorn-fake-service's demo computer, whose proxy WebSocket forwards to a port on
# this machine), beside the same work without it, in one run:
#   throughput   iperf3 through the agent, directly on loopback, and through a
#                socat TCP relay (a plain userspace copy, the floor of any relay)
#   latency      1-byte ping-pong through the agent and directly to the same
#                echo server: the median and 99th percentile the agent adds
#   memory       the agent's VmRSS before and after 1,000 connections
# The fake's side of each WebSocket runs in the path too, as the service's
# would. Targets: at least 2 Gbit/s and 10 % of direct through the agent, and
# under 1 ms added to the median round trip.
# Usage: bench/port_forward.sh [path/to/vorn] [path/to/vorn-fake-service] [seconds per iperf3 run]
set -euo pipefail
bin=$(realpath "${1:-build/cli/cmd/vorn/vorn}")
fake_bin=${2:-$(dirname "$bin")/../../../tests/fake_service/vorn-fake-service}
seconds=${3:-5}
for tool in iperf3 socat python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing; scripts/setup installs it" >&2; exit 1; }
done

. "$(dirname "$0")/fake_service.sh"

# Every way out stops what this run started: the agents (by their stop request,
# then by the pids their state files name), the servers, then the fake.
server_pids=()
state_home=
stop_all() {
  local status=$?
  if [ -n "$state_home" ]; then
    XDG_STATE_HOME="$state_home" "$bin" proxy stop --all >/dev/null 2>&1 || true
    for f in "$state_home"/velkin/proxies/proxy-*.json; do
      [ -e "$f" ] || continue
      pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$f" 2>/dev/null || true)
      [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
    done
  fi
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  cleanup
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

start_fake VORN_FAKE_API_KEY=vk_bench
state_home="$work/state"
export HOME="$work/home" XDG_STATE_HOME="$state_home" XDG_CONFIG_HOME="$work/home/config"
export VORN_BASE_URL="$url" VORN_API_KEY=vk_bench
mkdir -p "$HOME"

# Five free ports at once: the servers', the relay's and the agents'.
read -r iperf_port relay_port echo_port agent_iperf agent_echo < <(python3 -c '
import socket
held = [socket.socket() for _ in range(5)]
for s in held: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held))')

# Waits until something accepts connections on the port.
wait_listening() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
server_pids+=($!)

# Its copy buffer as large as the agent's reads, so the floor is not its default 8 KiB.
socat -b 65536 "TCP-LISTEN:$relay_port,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$iperf_port" 2>/dev/null &
server_pids+=($!)

# The ping-pong's far end: one byte back for each byte, without delay.
python3 - "$echo_port" <<'PY' &
import socket, sys, threading
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(128)
def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with conn:
        while data := conn.recv(65536):
            conn.sendall(data)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
server_pids+=($!)

wait_listening "$iperf_port"
wait_listening "$relay_port"
wait_listening "$echo_port"

"$bin" proxy start demo "$agent_iperf:$iperf_port" "$agent_echo:$echo_port" >/dev/null

# Gbit/s received by the server over one run of $seconds.
iperf() {
  iperf3 -c 127.0.0.1 -p "$1" -t "$seconds" -J |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9)'
}

through_agent=$(iperf "$agent_iperf")
direct=$(iperf "$iperf_port")
through_socat=$(iperf "$relay_port")

echo_agent_pid=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["pid"])' \
  "$XDG_STATE_HOME/velkin/proxies/proxy-$agent_echo.json")

python3 - "$through_agent" "$direct" "$through_socat" "$agent_echo" "$echo_port" "$echo_agent_pid" <<'PY'
import socket, statistics, sys, time

agent, direct, relay = (float(v) for v in sys.argv[1:4])
agent_port, echo_port, pid = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])

print(f"iperf3, one stream: agent {agent:.2f} Gbit/s, direct {direct:.2f} Gbit/s, socat {relay:.2f} Gbit/s")
print(f"  agent/direct {100 * agent / direct:.1f} %, agent/socat {100 * agent / relay:.1f} %")
met = agent >= 2 and agent >= 0.1 * direct
print(f"  target >= 2 Gbit/s and >= 10 % of direct: {'met' if met else 'NOT met'}")

def round_trips(port, count=5000, warmup=200):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        times = []
        for i in range(count + warmup):
            start = time.perf_counter_ns()
            s.sendall(b"x")
            if s.recv(1) != b"x":
                raise RuntimeError("the echo ended")
            if i >= warmup:
                times.append(time.perf_counter_ns() - start)
    times.sort()
    return statistics.median(times) / 1e3, times[int(len(times) * 0.99)] / 1e3

via_median, via_p99 = round_trips(agent_port)
direct_median, direct_p99 = round_trips(echo_port)
print(f"1-byte ping-pong: agent median {via_median:.0f} us, p99 {via_p99:.0f} us; "
      f"direct median {direct_median:.0f} us, p99 {direct_p99:.0f} us")
print(f"  added: median {via_median - direct_median:.0f} us, p99 {via_p99 - direct_p99:.0f} us; "
      f"target < 1 ms median: {'met' if via_median - direct_median < 1000 else 'NOT met'}")

def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")

before = rss_kib()
for _ in range(1000):
    with socket.create_connection(("127.0.0.1", agent_port)) as s:
        s.sendall(b"x")
        if s.recv(1) != b"x":
            raise RuntimeError("the echo ended")
time.sleep(1)  # the bridges' ends reach the agent after the clients' closes
after = rss_kib()
print(f"agent RSS: {before / 1024:.1f} MiB before, {after / 1024:.1f} MiB after 1,000 connections")
PY
