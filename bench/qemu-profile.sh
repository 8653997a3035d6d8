#!/usr/bin/env bash
# Where a poll round's instructions go under qemu-user: instructions per round by function (the
# nearest symbol at or below each executed block), for one settings mode, the most expensive first.
#   bench/qemu-profile.sh [BUILD_DIR] [MODE] [ROUNDS] [drift]   (default build-armhf, 1, 21)
# Like bench/qemu-instructions.sh, it runs 1 and ROUNDS rounds and divides the difference.
# Functions of the C library and the other shared libraries are named by their exported symbols.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-armhf}
mode=${2:-1}
rounds=${3:-21}
drift=${4:-}
loop=$build/bench/morla-module-loop
[ -x "$loop" ] || { echo "build $loop first" >&2; exit 2; }
case "$(file -b "$build/morla.so")" in
  *ARM*) emulator=qemu-arm nm=arm-linux-gnueabihf-nm ;;
  *) emulator=qemu-x86_64 nm=nm ;;
esac
plugin=$build/bench/libinsn_count.so
if [ ! -e "$plugin" ] || [ "$root/bench/insn_count_plugin.c" -nt "$plugin" ]; then
  cc -O2 -shared -fPIC -fvisibility=hidden -Wall -Wextra -o "$plugin" \
    "$root/bench/insn_count_plugin.c"
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for n in 1 "$rounds"; do
  "$emulator" -plugin \
    "$plugin,module=morla.so,host=libsmdhost.so.1,host=morla-module-loop,profile=$out/$n.txt" \
    "$loop" "$build/morla.so" "$mode" "$n" $drift >/dev/null 2>&1
done
NM=$nm python3 - "$out/1.txt" "$out/$rounds.txt" "$rounds" <<'EOF'
import bisect, collections, os, subprocess, sys

def symbols(path, cache={}):
    if path not in cache:
        table = {}
        for flags in ([], ["-D"]):
            try:
                text = subprocess.run([os.environ["NM"], "-C", "--defined-only"] + flags + [path],
                                      capture_output=True, text=True).stdout
            except OSError:
                text = ""
            for line in text.splitlines():
                parts = line.split(" ", 2)
                if len(parts) == 3 and parts[1] in "tTwWiu":
                    table.setdefault(int(parts[0], 16), parts[2])
        addresses = sorted(table)
        cache[path] = (addresses, [table[a] for a in addresses])
    return cache[path]

def by_function(name):
    total = collections.Counter()
    for line in open(name):
        count, path, offset, side = line.split()
        addresses, names = symbols(path) if path != "?" else ([], [])
        i = bisect.bisect_right(addresses, int(offset, 16)) - 1
        function = names[i] if i >= 0 else offset
        total[(side, os.path.basename(path), function)] += int(count)
    return total

one, many, rounds = by_function(sys.argv[1]), by_function(sys.argv[2]), int(sys.argv[3])
per_round = {k: (many[k] - one.get(k, 0)) / (rounds - 1) for k in many}
all_ = sum(per_round.values())
module = sum(v for k, v in per_round.items() if k[0] == "module")
print(f"{all_:,.0f} instructions per round in the whole process, {module:,.0f} for the module;"
      " by side (the code's own, or the caller's for shared code) and function:")
for (side, lib, function), v in sorted(per_round.items(), key=lambda kv: -kv[1])[:40]:
    if v < 0.005 * all_:
        break
    print(f"{v:10,.0f} {100 * v / all_:5.1f}%  {side:6} {lib}: {function[:100]}")
EOF
