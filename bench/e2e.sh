#!/usr/bin/env bash
# The bench host's poll rounds against the unit simulator over TCP on 127.0.0.1, against a bare
# libmodbus client issuing the same 15 reads back to back against the same simulator, over the
# same number of rounds. Loopback latency on a virtual machine varies from run to run, so the two
# alternate over several trials; prints each trial and the median ratio.
#   bench/e2e.sh [BUILD_DIR] [ROUNDS] [TRIALS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-2000}
trials=${3:-5}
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
"$sim" --tcp 127.0.0.1:0 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on tcp .*:\([0-9]*\)$/\1/p' "$work/sim.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "${port:-}" ] || { echo "simulator did not start" >&2; cat "$work/sim.out" >&2; exit 1; }

elapsed() {  # seconds taken by a command, its output discarded
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}
ratios=()
for trial in $(seq "$trials"); do
  bare=$(elapsed "$loop" 127.0.0.1 "$port" "$rounds")
  full=$(elapsed "$host" --tcp "127.0.0.1:$port" --workdir "$root/examples" --module-log /dev/null \
    --settings "$root/examples/settings-mode1.json" --rounds "$rounds" --interval 0)
  ratio=$(awk -v bare="$bare" -v full="$full" 'BEGIN { printf "%.3f", full / bare }')
  ratios+=("$ratio")
  awk -v t="$trial" -v n="$rounds" -v bare="$bare" -v full="$full" -v r="$ratio" 'BEGIN {
    printf "trial %d, %d rounds: bare libmodbus loop %.3f ms per round, morla-host (mode 1) %.3f ms per round, ratio %s\n", t, n, 1000 * bare / n, 1000 * full / n, r
  }'
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END { printf "median ratio: %s\n", r[int((NR + 1) / 2)] }'
