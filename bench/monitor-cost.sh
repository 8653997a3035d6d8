#!/usr/bin/env bash
# What the monitoring outputs cost the bench host: its CPU time (user + system, from
# /proc/PID/stat) while it polls UNITS units of one morla-sim over TCP every INTERVAL seconds,
# without outputs, with --metrics (scraped every SCRAPE seconds, default 15, with gzip asked for
# as Prometheus asks) and with --metrics and --mqtt (a Mosquitto broker of the script's own on
# loopback). The three hosts of a trial run side by side over the same SECONDS, so that whatever
# else the machine does weighs on each alike; prints each trial's shares of one core, the
# medians of TRIALS and their ratios to the host without outputs.
#   bench/monitor-cost.sh [BUILD_DIR] [UNITS] [SECONDS] [TRIALS] [INTERVAL] [SCRAPE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
units=${2:-32}
seconds=${3:-30}
trials=${4:-3}
interval=${5:-1}
scrape=${6:-15}
sim=$build/morla-sim
host=$build/morla-host
for tool in "$sim" "$host"; do
  [ -x "$tool" ] || { echo "build $tool first" >&2; exit 2; }
done
for tool in mosquitto curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (tools/packages.txt)" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # FILE PATTERN: waits up to 5 s for PATTERN in FILE
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no '$2' in $1:" >&2
  cat "$1" >&2
  exit 1
}
ticks() {  # user + system clock ticks of PID
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

unit_args=()
for slave in $(seq "$units"); do unit_args+=(--unit "$slave"); done
"$sim" --tcp 127.0.0.1:0 "${unit_args[@]}" --max-clients 4 >"$work/sim.out" 2>&1 &
pids+=($!)
wait_for "$work/sim.out" '^listening on tcp'
sim_address=$(sed -n 's/^listening on tcp //p' "$work/sim.out")
broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" \
  >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/broker.out" 2>&1 &
pids+=($!)
sleep 0.5

hz=$(getconf CLK_TCK)
# One host of a trial, in the background: its pid in started, its port (with --metrics) in ports.
started=()
ports=()
start() {
  local name=$1
  shift
  "$host" --tcp "$sim_address" "${unit_args[@]}" --workdir "$root/examples" \
    --module-log /dev/null --interval "$interval" "$@" >"$work/$name.out" 2>&1 &
  started+=($!)
  pids+=($!)
  if [[ " $* " == *" --metrics "* ]]; then
    wait_for "$work/$name.out" 'metrics at http://'
    ports+=("$(sed -n 's|.*metrics at http://127.0.0.1:\([0-9]*\)/metrics.*|\1|p' "$work/$name.out" | head -1)")
  fi
}
# One trial: the three hosts' shares of a core over SECONDS, after 5 s for the first rounds, in
# shares.
shares=()
trial() {
  started=() ports=()
  start none
  start metrics --metrics 127.0.0.1:0
  start both --metrics 127.0.0.1:0 --mqtt "127.0.0.1:$broker_port"
  sleep 5
  local before=() pid port
  for pid in "${started[@]}"; do before+=("$(ticks "$pid")"); done
  for _ in $(seq $((seconds / scrape))); do
    for port in "${ports[@]}"; do
      curl -s --compressed -o /dev/null "http://127.0.0.1:$port/metrics"
    done
    sleep "$scrape"
  done
  local i
  shares=()
  for i in "${!started[@]}"; do
    shares+=("$(awk -v t=$(($(ticks "${started[i]}") - before[i])) -v hz="$hz" \
      -v s=$((seconds / scrape * scrape)) 'BEGIN { printf "%.2f", 100 * t / hz / s }')")
  done
  for pid in "${started[@]}"; do
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

none=() metrics=() both=()
for t in $(seq "$trials"); do
  trial
  none+=("${shares[0]}") metrics+=("${shares[1]}") both+=("${shares[2]}")
  echo "trial $t: no outputs ${shares[0]} %, --metrics ${shares[1]} %," \
    "--metrics --mqtt ${shares[2]} % of a core"
done
n=$(median "${none[@]}") m=$(median "${metrics[@]}") b=$(median "${both[@]}")
echo "$units units, a round every $interval s, a scrape every $scrape s, ${seconds} s a run;" \
  "medians of $trials:"
awk -v n="$n" -v m="$m" -v b="$b" 'BEGIN {
  printf "  no outputs          %6.2f %% of a core\n", n
  printf "  --metrics           %6.2f %%  (%.2f x)\n", m, m / n
  printf "  --metrics --mqtt    %6.2f %%  (%.2f x)\n", b, b / n
}'
