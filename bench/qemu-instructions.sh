#!/usr/bin/env bash
# Module instructions per poll round, counted under qemu-user by bench/insn_count_plugin.c, for
# settings modes 1 (every value steady, then every value changing), 3 and 5, then modes 1 and 5
# again after command 803 has handed the document's address to the host (whose builds then find
# every member by name, since the host may have changed the document). Meant for the
# controller's build (32-bit ARM, run under qemu-arm); an amd64 build runs under qemu-x86_64.
#   bench/qemu-instructions.sh [BUILD_DIR] [ROUNDS]     (default build-armhf, 51 rounds)
# Each figure is (count of ROUNDS rounds - count of 1 round) / (ROUNDS - 1), so the set-up and the
# first round's one-time work cancel out. "module" is the code of morla.so and what it calls in the
# shared libraries (libc, libstdc++, jsoncpp, Boost); "host" is the host stand-in (libsmdhost.so.1)
# and the probe with its in-memory link, and what they call.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-armhf}
rounds=${2:-51}
loop=$build/bench/morla-module-loop
[ -x "$loop" ] || { echo "build $loop first" >&2; exit 2; }
case "$(file -b "$build/morla.so")" in
  *ARM*) emulator=qemu-arm ;;
  *x86-64*) emulator=qemu-x86_64 ;;
  *) echo "$build/morla.so: unknown architecture" >&2; exit 2 ;;
esac
command -v "$emulator" >/dev/null || "$root/tools/scripts/deps.sh" qemu-user
command -v cc >/dev/null || "$root/tools/scripts/deps.sh" gcc

# The plugin runs inside the emulator, so it is built by this machine's compiler, not the build's.
plugin=$build/bench/libinsn_count.so
if [ ! -e "$plugin" ] || [ "$root/bench/insn_count_plugin.c" -nt "$plugin" ]; then
  cc -O2 -shared -fPIC -fvisibility=hidden -Wall -Wextra -o "$plugin" \
    "$root/bench/insn_count_plugin.c"
fi

count() {  # MODE ROUNDS [drift] -> "module host total"
  "$emulator" -plugin "$plugin,module=morla.so,host=libsmdhost.so.1,host=morla-module-loop" \
    "$loop" "$build/morla.so" "$@" 2>&1 >/dev/null \
    | awk '$1 == "module" {m = $2} $1 == "host" {h = $2} $1 == "total" {t = $2}
           END {if (t == "") exit 1; print m, h, t}'
}

echo "instructions per round under $emulator, $rounds rounds minus 1 round:"
printf '%-50s %12s %12s %12s\n' "" module host "whole process"
for run in "1" "1 drift" "3" "5" "1 803" "1 drift 803" "5 803"; do
  read -r mode extra <<<"$run"
  read -r m1 h1 t1 < <(count "$mode" 1 $extra)
  read -r mn hn tn < <(count "$mode" "$rounds" $extra)
  label="mode $mode"
  case " $extra " in *" drift "*) label+=", every value changing" ;; esac
  case " $extra " in *" 803 "*) label+=", address handed out" ;; esac
  printf '%-50s %12d %12d %12d\n' "$label" $(( (mn - m1) / (rounds - 1) )) \
    $(( (hn - h1) / (rounds - 1) )) $(( (tn - t1) / (rounds - 1) ))
done
