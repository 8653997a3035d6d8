#!/usr/bin/env bash
# The main job: three poll rounds of a simulated unit through the module, with its alarms and
# analog checks, then a stop and a start command, each confirmed from the unit's echo.
# Usage: tools/demo.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh" $(grep -v '^#' "$root/tools/packages.txt")

build=${1:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target morla morla-host morla-sim

host=("$build/morla-host" --simulate --workdir "$root/examples")
# The module logs one line per configured alarm while it reads examples/ini/morla.ini; the 196
# "alarmSignalIdMap_" lines are left out here, everything else is shown as the module wrote it.
quiet() { grep -v '^alarmSignalIdMap_ ' || true; }

echo "== three poll rounds of the simulated unit (settings: examples/ini/morla.ini)"
"${host[@]}" --settings "$root/examples/settings-mode1.json" \
  --report-settings "$root/examples/report-settings.json" --rounds 3 --interval 1 | quiet

echo
echo "== stop, then start: each write is confirmed from the unit's echo (result query: 1)"
"${host[@]}" round cmd 320:140800300010 cmd 0 round cmd 320:140800280010 cmd 0 round | quiet
