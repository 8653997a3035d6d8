#!/usr/bin/env bash
# Instructions per poll round executed by the module alone, counted by callgrind (independent of
# the machine's load), with the five most expensive functions by inclusive cost.
#   bench/instructions.sh [BUILD_DIR] [MODE] [ROUNDS] [drift]
# Collection is on inside the device's round entry points (RefreshStatus and process_payload,
# which runs the round completion) and off again inside every call back into the host framework
# (record delivery, history, threshold services, the Modbus master, Reset): callgrind toggles
# collection on entry and exit of each named function, so nested names switch it off and on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mode=${2:-1}
rounds=${3:-50}
drift=${4:-}
loop=$build/bench/morla-round-loop
[ -x "$loop" ] || { echo "build $loop first" >&2; exit 2; }
command -v valgrind >/dev/null || "$root/tools/scripts/deps.sh" valgrind

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() {
  valgrind --tool=callgrind --callgrind-out-file="$out/$1.out" \
    --toggle-collect='MORLA::RefreshStatus()' \
    --toggle-collect='MORLA::process_payload(*' \
    --toggle-collect='SMDVDevice::*' --toggle-collect='SMDSPDevice::*' \
    --toggle-collect='SPModbus::modbus_*' \
    "$loop" "$mode" "$1" $drift >/dev/null 2>&1
  callgrind_annotate "$out/$1.out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'
}
# Two runs, so the set-up (InitSetting, the first round's allocations) cancels out.
one=$(count 1)
many=$(count "$rounds")
per_round=$(( (many - one) / (rounds - 1) ))
echo "mode $mode${drift:+ (every value changing)}: $per_round instructions per round (module only; $rounds rounds: $many, 1 round: $one)"
echo "top five functions by inclusive cost over $rounds rounds:"
callgrind_annotate --inclusive=yes "$out/$rounds.out" 2>/dev/null \
  | awk '/file:function/ {on=1; next}
         on && / \[/ && !/libc-start|below main|ld-linux|ServeRequests|morla_bench::RunRound|round_loop.cc:main|^-+$/ {
           print; if (++n == 5) exit }' | cut -c1-160
