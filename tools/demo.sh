#!/usr/bin/env bash
# The main job: three poll rounds of a simulated unit through the module, with its alarms and
# analog checks, then the named actions a service engineer uses: stop, start and a set point,
# each confirmed from the unit's echo, and one signal read back.
# Usage: tools/demo.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/scripts/deps.sh" -f "$root/tools/packages.txt"

build=${1:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target morla morla-host morla-sim

# The module's own lines go to a log of their own; standard output holds the host's lines only.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
host=("$build/morla-host" --simulate --workdir "$root/examples" --module-log "$log")

echo "== three poll rounds of the simulated unit, one a second (settings: examples/ini/morla.ini)"
"${host[@]}" --settings "$root/examples/settings-mode1.json" \
  --report-settings "$root/examples/report-settings.json" --rounds 3 --interval 1

echo
echo "== what can be set, with its register, scale and range"
"${host[@]}" commands

echo
echo "== stop, start and a set point, each confirmed from the unit's echo, then read back"
"${host[@]}" stop result start result set temperature 23.5 round get 温度设定点

echo
echo "== the module wrote $(wc -l <"$log") lines of its own (--module-log); the first ones:"
head -n 3 "$log"
