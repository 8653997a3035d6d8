#!/usr/bin/env bash
# Checks that no function of the tools is longer than 60 lines or over a cognitive complexity of
# 25, with clang-tidy's readability-function-size and readability-function-cognitive-complexity
# (package clang-tidy), over the compile commands of a configured build. Names each function over
# a limit, one line each, and exits 1 when there is one; 0 when every function is within both.
# Usage: tools/scripts/function-size.sh BUILD_DIR [FILES...]   (default: every .cc under tools/)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: tools/scripts/function-size.sh BUILD_DIR [FILES...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
if [ ! -f "$build/compile_commands.json" ]; then
  echo "function-size: $build/compile_commands.json is missing (configure the build first)" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(cd "$root" && find tools -name '*.cc' | sort)
fi

config='{Checks: "-*,readability-function-size,readability-function-cognitive-complexity",
  CheckOptions: [{key: readability-function-size.LineThreshold, value: 60},
                 {key: readability-function-cognitive-complexity.Threshold, value: 25},
                 {key: readability-function-cognitive-complexity.DescribeBasicIncrements,
                  value: false}]}'
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# Headers under tools/ are checked through the sources that include them; a function of a
# header is named once however many sources include it.
(cd "$root" && printf '%s\0' "${files[@]}" |
  xargs -0 -n 4 -P "$(nproc)" clang-tidy --quiet -p "$build" --config="$config" \
    --header-filter="^$root/tools/" 2>/dev/null) >"$report" || true

# "FILE:LINE:COL: warning: function 'F' has cognitive complexity of N (threshold 25) [...]";
# "FILE:LINE:COL: warning: function 'F' exceeds recommended size/complexity thresholds [...]"
# followed by "FILE:LINE:COL: note: N lines including whitespace and comments (threshold 60)".
over=$(awk -v root="$root/" '
  function place(text) { split(text, p, ":"); sub(root, "", p[1]); return p[1] ":" p[2] }
  / warning: function .* has cognitive complexity of / {
    match($0, /function '\''[^'\'']*'\''/); name = substr($0, RSTART + 10, RLENGTH - 11)
    match($0, /complexity of [0-9]+/); n = substr($0, RSTART + 14, RLENGTH - 14)
    print place($0) ": " name ": cognitive complexity " n " (limit 25)"; next }
  / warning: function .* exceeds recommended size/ {
    match($0, /function '\''[^'\'']*'\''/); pending = substr($0, RSTART + 10, RLENGTH - 11)
    at = place($0); next }
  / note: [0-9]+ lines including whitespace/ && pending != "" {
    match($0, /note: [0-9]+/); n = substr($0, RSTART + 6, RLENGTH - 6)
    print at ": " pending ": " n " lines (limit 60)"; pending = "" }
' "$report" | sort -u)
if [ -n "$over" ]; then
  echo "$over"
  echo "function-size: $(echo "$over" | wc -l) function(s) over the limits" >&2
  exit 1
fi
