#!/usr/bin/env bash
# Builds everything and runs the unit and end-to-end tests.
# Usage: tools/test.sh [BUILD_DIR] [extra cmake arguments...]
# MORLA_CTEST_ARGS, when set, adds arguments to ctest (e.g. -E to leave tests out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/scripts/deps.sh" -f "$root/tools/packages.txt"

build=${1:-$root/build}
shift || true
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
# shellcheck disable=SC2086
ctest --output-on-failure -j "$(nproc)" --timeout 300 ${MORLA_CTEST_ARGS:-}
