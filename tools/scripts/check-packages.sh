#!/usr/bin/env bash
# Checks the packages tools/scripts/package.sh built, as root on a machine they may be installed on
# (CI runs it in a fresh root): lintian finds no error; this machine's packages install with
# apt, and the installed morla-host, from PATH, loads the installed morla.so and polls a
# simulated unit; the armhf packages hold 32-bit ARM code whose morla-host does the same under
# qemu-arm, run from the unpacked packages with their computed Depends installed.
# Usage: tools/scripts/check-packages.sh PACKAGES_DIR [ARMHF_PACKAGES_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: tools/scripts/check-packages.sh PACKAGES_DIR [ARMHF_PACKAGES_DIR]" >&2
  exit 2
fi
native=$(cd "$1" && pwd)
armhf=""
[ $# -eq 2 ] && armhf=$(cd "$2" && pwd)
"$root/tools/scripts/deps.sh" -f "$root/tools/packages-deb.txt"

fail() {
  echo "check-packages: $*" >&2
  exit 1
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=900 -y -qq --no-install-recommends)

echo "== lintian"
for dir in "$native" $armhf; do
  # Every tag is shown; only errors fail the check.
  lintian --fail-on error "$dir"/*.deb "$dir"/*.ddeb
done
echo "lintian: no errors"

echo "== install: apt-get install ./morla-module_*.deb ./morla-bench_*.deb"
"${apt[@]}" install "$native"/morla-module_*.deb "$native"/morla-bench_*.deb >/dev/null
module=$(dpkg -L morla-module | grep '/morla\.so$')
echo "installed module: $module"
readelf -d "$module" | grep -q 'NEEDED.*smdhost' && fail "$module needs the framework stand-in"
exports=$(nm -D --defined-only "$module" | awk '{ print $3 }' | sort | tr '\n' ' ')
echo "exports: $exports"
[ "$exports" = "_ZTIN5boost13property_tree14ptree_bad_pathE _ZTSN5boost13property_tree14ptree_bad_pathE get_providers " ] ||
  fail "$module exports more than get_providers and ptree_bad_path's type information"
for page in morla-host morla-sim; do
  [ -f "/usr/share/man/man1/$page.1.gz" ] || fail "no man page for $page"
done

echo "== installed morla-host --simulate --rounds 1 (from PATH, no LD_LIBRARY_PATH)"
host=$(command -v morla-host) || fail "morla-host is not on PATH"
[ "$host" = /usr/bin/morla-host ] || fail "morla-host found at $host, not the installed one"
(cd "$scratch" && env -u LD_LIBRARY_PATH morla-host --simulate --rounds 1 \
  --workdir /usr/share/doc/morla-module/examples >"$scratch/native.out") ||
  fail "installed morla-host failed: $(tail -n 5 "$scratch/native.out")"
grep -v '^alarmSignalIdMap_ ' "$scratch/native.out" | tail -n 5

[ -z "$armhf" ] && exit 0

echo "== armhf packages: 32-bit ARM code, morla-host under qemu-arm"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
  "${apt[@]}" update
fi
# What dpkg-shlibdeps computed for the controller, as armhf packages, and the emulator.
depends=$(for deb in "$armhf"/morla-*_armhf.deb; do dpkg-deb -f "$deb" Depends; done |
  tr ',' '\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | grep -v '^morla-' | sort -u |
  sed 's/$/:armhf/')
echo "armhf Depends: $(echo $depends)"
"${apt[@]}" install $depends qemu-user >/dev/null
unpacked=$scratch/armhf
for deb in "$armhf"/morla-module_*_armhf.deb "$armhf"/morla-bench_*_armhf.deb; do
  dpkg-deb -x "$deb" "$unpacked"
done
arm_module=$(find "$unpacked" -name morla.so)
for binary in "$arm_module" "$unpacked/usr/bin/morla-host" "$unpacked/usr/bin/morla-sim" \
  "$(find "$unpacked" -name libsmdhost.so)"; do
  kind=$(file -b "$binary")
  echo "${binary#"$unpacked"}: $kind"
  case "$kind" in
    *"ELF 32-bit LSB"*", ARM, EABI5"*) ;;
    *) fail "$binary is not 32-bit ARM code" ;;
  esac
done
(cd "$scratch" && env -u LD_LIBRARY_PATH qemu-arm "$unpacked/usr/bin/morla-host" --simulate \
  --rounds 1 --module "$arm_module" --workdir "$unpacked/usr/share/doc/morla-module/examples" \
  >"$scratch/armhf.out") || fail "armhf morla-host failed: $(tail -n 5 "$scratch/armhf.out")"
grep -v '^alarmSignalIdMap_ ' "$scratch/armhf.out" | tail -n 5
echo "packages: checked"
