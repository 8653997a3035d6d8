#!/usr/bin/env bash
# The bench host's poll rounds against the unit simulator, against a bare libmodbus client issuing
# the same 15 reads back to back against the same simulator, over the same number of rounds: over
# TCP on 127.0.0.1, or in RTU on a pseudo-terminal (pty). Latency on a virtual machine varies from
# run to run, so the two alternate over several trials; prints each trial and the median ratio.
#   bench/e2e.sh [BUILD_DIR] [ROUNDS] [TRIALS] [tcp|pty]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-2000}
trials=${3:-5}
transport=${4:-tcp}
sim=$build/morla-sim
host=$build/morla-host
loop=$build/bench/morla-modbus-loop
for tool in "$sim" "$host" "$loop"; do
  [ -x "$tool" ] || { echo "build $tool first" >&2; exit 2; }
done

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
if [ "$transport" = pty ]; then
  "$sim" --pty "$work/unit" >"$work/sim.out" 2>&1 &
else
  "$sim" --tcp 127.0.0.1:0 >"$work/sim.out" 2>&1 &
fi
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$work/sim.out" && break
  sleep 0.05
done
if [ "$transport" = pty ]; then
  grep -q '^listening on pty' "$work/sim.out" || { echo "simulator did not start" >&2; cat "$work/sim.out" >&2; exit 1; }
  bare_link=("$work/unit" 115200)
  host_link=(--serial "$work/unit" --baud 115200)
else
  port=$(sed -n 's/^listening on tcp .*:\([0-9]*\)$/\1/p' "$work/sim.out")
  [ -n "${port:-}" ] || { echo "simulator did not start" >&2; cat "$work/sim.out" >&2; exit 1; }
  bare_link=(127.0.0.1 "$port")
  host_link=(--tcp "127.0.0.1:$port")
fi

elapsed() {  # seconds taken by a command, its output discarded
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}
ratios=()
for trial in $(seq "$trials"); do
  bare=$(elapsed "$loop" "${bare_link[@]}" "$rounds")
  full=$(elapsed "$host" "${host_link[@]}" --workdir "$root/examples" --module-log /dev/null \
    --settings "$root/examples/settings-mode1.json" --rounds "$rounds" --interval 0)
  ratio=$(awk -v bare="$bare" -v full="$full" 'BEGIN { printf "%.3f", full / bare }')
  ratios+=("$ratio")
  awk -v t="$trial" -v n="$rounds" -v bare="$bare" -v full="$full" -v r="$ratio" 'BEGIN {
    printf "trial %d, %d rounds over '"$transport"': bare libmodbus loop %.3f ms per round, morla-host (mode 1) %.3f ms per round, ratio %s\n", t, n, 1000 * bare / n, 1000 * full / n, r
  }'
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { printf "median ratio: %s\n", r[int((NR + 1) / 2)] }'
