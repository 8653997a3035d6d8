#!/usr/bin/env bash
# Checks the packages tools/scripts/package.sh built, as root on a machine they may be installed on
# (CI runs it in a fresh root): lintian finds nothing, pedantic tags included; this machine's
# packages install with apt, and the installed morla-host, from PATH, loads the installed morla.so
# and polls a simulated unit; the simulator's systemd unit passes systemd's checks and rates 2.0
# or lower in its security analysis; the host check passes the installed framework stand-in and
# fails, in one line, a library that lacks the framework's symbols; the minimal host of morla-dev
# builds in a scratch folder from the installed packages alone (cmake, and pkg-config for the
# headers) and polls the installed morla-sim over loopback TCP, and needs no package that
# morla(7) does not name; a host written from morla(7) builds with each of its build lines as it
# stands (pkg-config and CMake, with the stand-in and inside a framework of its own); the armhf
# packages hold 32-bit ARM code whose morla-host and host check do the same under qemu-arm, run
# from the unpacked packages with their computed Depends installed; and the armhf kit installs
# beside this machine's, a host is cross-built against it with its toolchain file and polls the
# simulator under qemu-arm.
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
# A host written from morla(7): loads the module (MORLA_MODULE, or its first argument), makes a
# device, gives it its settings and prints what 801 gives before any round.
write_host() {
  cat >"$1/host.cc" <<'HOST'
#include <dlfcn.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/smd_device.h"
#include "plugin/contract.h"
#include "plugin/entry.h"

int main(int argc, char** argv) {
#ifdef MORLA_MODULE
  const char* module = MORLA_MODULE;
#else
  const char* module = argc > 1 ? argv[1] : "";
#endif
  void* library = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::cerr << dlerror() << "\n", 1;
  auto get_providers = reinterpret_cast<GetProvidersFunction>(dlsym(library, "get_providers"));
  std::vector<std::shared_ptr<Provider>> providers = get_providers();
  auto* maker = dynamic_cast<const SMDSPDeviceProvider*>(providers.at(0).get());
  std::unique_ptr<SMDSPDevice> device(maker->create());
  HostServices services;
  device->InstallHostServices(&services);
  device->data_id_ = 1;
  device->InitSetting(Json::Value(Json::objectValue));
  std::vector<char> text(morla::kDocumentTextCapacity);
  int length = 0;
  if (device->DeviceIoControl(morla::kDocumentTextCommand, nullptr, 0, text.data(),
                              static_cast<int>(text.size()), length) != morla::kCommandDone) {
    return 1;
  }
  std::cout << "801: " << std::string(text.data(), static_cast<std::size_t>(length));
  device.reset();
  providers.clear();
  dlclose(library);
  (void)argc;
  (void)argv;
  return 0;
}
HOST
}

# Builds the host above with every build line PAGE gives, copied as it stands, in a folder of
# its own under DIR, and runs each; a framework of the host's own is the stand-in under another
# name in /opt/host/lib.
build_lines() {
  local page=$1 dir=$2 line n=0 framework_made=""
  if [ ! -e /opt/host/lib/libframework.so ]; then
    mkdir -p /opt/host/lib
    cp "$(dpkg -L libsmdhost1 | grep '/libsmdhost\.so\.[0-9]*$' | head -n 1)" /opt/host/lib/libframework.so
    framework_made=yes
  fi
  local module
  module=$(pkg-config --variable=module morla)
  while IFS= read -r line; do
    n=$((n + 1))
    grep -qF -- "$line" "$page" || fail "morla(7) no longer gives the build line: $line"
    mkdir -p "$dir/$n"
    write_host "$dir/$n"
    case $line in
      c++*) (cd "$dir/$n" && bash -c "$line") >"$dir/$n.log" 2>&1 ;;
      target_link_libraries*)
        printf '%s\n' 'cmake_minimum_required(VERSION 3.18)' 'project(host LANGUAGES CXX)' \
          "$(grep -F 'find_package(morla' "$page" | head -n 1 | sed 's/^ *//')" \
          'add_executable(host host.cc)' \
          "$(grep -F 'target_compile_definitions(host' "$page" | head -n 1 | sed 's/^ *//')" \
          "$line" >"$dir/$n/CMakeLists.txt"
        (cd "$dir/$n" && cmake -S . -B build -G Ninja && cmake --build build && cp build/host .) \
          >"$dir/$n.log" 2>&1
        ;;
    esac || fail "the build line does not build: $line: $(grep -m 3 -e error -e undefined "$dir/$n.log")"
    (cd "$dir/$n" && env -u LD_LIBRARY_PATH ./host "$module" >"$dir/$n.out") ||
      fail "the host built by '$line' fails"
    # The module's own lines come first on standard output.
    [ "$(tail -n 1 "$dir/$n.out")" = "801: null" ] ||
      fail "the host built by '$line' printed: $(tail -c 200 "$dir/$n.out")"
    echo "builds and runs: $line"
  done < <(sed -n 's/^ *\(c++ \$(pkg-config .*\)$/\1/p; s/^ *\(target_link_libraries(host .*\)$/\1/p' "$page")
  [ "$n" -ge 4 ] || fail "morla(7) gives $n build lines, not the four of pkg-config and CMake"
  if [ -n "$framework_made" ]; then rm -rf /opt/host; fi
}

scratch=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=900 -y -qq --no-install-recommends)

echo "== lintian --pedantic"
for dir in "$native" $armhf; do
  # Every tag is shown, the informational ones too; any tag above them fails the check.
  lintian --pedantic --display-info --fail-on error,warning,pedantic "$dir"/*.deb "$dir"/*.ddeb
done
echo "lintian: no errors, warnings or pedantic tags"

echo "== install: apt-get install ./morla-module_*.deb ./libsmdhost1_*.deb ./morla-dev_*.deb ./morla-bench_*.deb"
"${apt[@]}" install "$native"/morla-module_*.deb "$native"/libsmdhost1_*.deb \
  "$native"/morla-dev_*.deb "$native"/morla-bench_*.deb >/dev/null
module=$(dpkg -L morla-module | grep '/morla\.so$')
echo "installed module: $module"
readelf -d "$module" | grep -q 'NEEDED.*smdhost' && fail "$module needs the framework stand-in"
exports=$(nm -D --defined-only "$module" | awk '{ print $3 }' | sort | tr '\n' ' ')
echo "exports: $exports"
[ "$exports" = "_ZTIN5boost13property_tree14ptree_bad_pathE _ZTSN5boost13property_tree14ptree_bad_pathE get_providers " ] ||
  fail "$module exports more than get_providers and ptree_bad_path's type information"
for page in man1/morla-host.1 man1/morla-sim.1 man1/morla-history.1 man1/morla-host-check.1 \
  man7/morla.7; do
  [ -f "/usr/share/man/$page.gz" ] || fail "no man page $page"
done
# The contract as text, for a system without man.
page=/usr/share/doc/morla-dev/morla.7.txt
grep -q '^THE SEAMS' "$page" || fail "no plain-text morla(7) in $page"

# Completion from the installed file, as bash-completion loads it by the tool's name.
for tool in morla-host morla-sim morla-history morla-host-check; do
  bash -c 'source "/usr/share/bash-completion/completions/$1" && COMP_WORDS=("$1" --he) COMP_CWORD=1 &&
    _morla && [[ " ${COMPREPLY[*]} " == *" --help "* ]]' _ "$tool" ||
    fail "no bash completion of $tool's options"
done
bash -c 'source /usr/share/bash-completion/completions/morla-host && COMP_WORDS=(morla-host set "")
  COMP_CWORD=2 && _morla && [ "${COMPREPLY[*]}" = "temperature humidity" ]' ||
  fail "no bash completion of morla-host's actions"

echo "== installed morla-host --simulate --rounds 1 (from PATH, no LD_LIBRARY_PATH)"
host=$(command -v morla-host) || fail "morla-host is not on PATH"
[ "$host" = /usr/bin/morla-host ] || fail "morla-host found at $host, not the installed one"
(cd "$scratch" && env -u LD_LIBRARY_PATH morla-host --simulate --rounds 1 \
  --workdir /usr/share/morla/examples >"$scratch/native.out") ||
  fail "installed morla-host failed: $(tail -n 5 "$scratch/native.out")"
grep -v '^alarmSignalIdMap_ ' "$scratch/native.out" | tail -n 5

echo "== systemd unit: systemd-analyze verify and security"
unit=/lib/systemd/system/morla-sim.service
systemd-analyze verify "$unit" || fail "systemd-analyze verify refuses $unit"
exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for morla-sim.service: \([0-9.]*\).*/\1/p')
echo "morla-sim.service exposure: ${exposure:-unknown}"
awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' ||
  fail "morla-sim.service rates ${exposure:-unknown} in systemd-analyze security, above 2.0"

echo "== host check: the installed stand-in, then a library without the framework"
morla-host-check >"$scratch/check.out" || fail "the host check fails the installed stand-in: $(cat "$scratch/check.out")"
cat "$scratch/check.out"
printf 'int unrelated_to_the_framework;\n' | cc -shared -fPIC -x c - -o "$scratch/libnotaframework.so"
if morla-host-check "$scratch/libnotaframework.so" >/dev/null 2>"$scratch/check.err"; then
  fail "the host check passes a library without the framework's symbols"
fi
[ "$(wc -l <"$scratch/check.err")" -eq 1 ] && grep -q '^morla-host-check: failed: the framework lacks ' \
  "$scratch/check.err" || fail "the host check's failure is not one clear line: $(cat "$scratch/check.err")"
cat "$scratch/check.err"

echo "== minimal host: built from the installed morla-dev, polling the installed morla-sim"
# pkg-config alone gives what the headers need.
printf '#include "plugin/entry.h"\nint main() { return 0; }\n' >"$scratch/entry.cc"
c++ -std=c++17 $(pkg-config --cflags morla-framework) -c "$scratch/entry.cc" -o "$scratch/entry.o" ||
  fail "the installed headers do not compile with pkg-config --cflags morla-framework"
cp -r /usr/share/doc/morla-dev/examples/minimal-host "$scratch/minimal-host"
(cd "$scratch/minimal-host" && cmake -S . -B build -G Ninja >"$scratch/example-build.log" &&
  cmake --build build >>"$scratch/example-build.log") ||
  fail "the minimal host does not build: $(tail -n 20 "$scratch/example-build.log")"
morla-sim --tcp 127.0.0.1:0 >"$scratch/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on tcp ' "$scratch/sim.out" && break
  sleep 0.1
done
port=$(sed -n 's/^listening on tcp 127.0.0.1:\([0-9]*\)$/\1/p' "$scratch/sim.out")
[ -n "$port" ] || fail "morla-sim did not start: $(cat "$scratch/sim.out")"
(cd "$scratch" && "$scratch/minimal-host/build/minimal-host" "127.0.0.1:$port" 2 >"$scratch/example.out" 2>&1) ||
  fail "the minimal host failed: $(grep '^host:' "$scratch/example.out" | cut -c1-200)"
grep '^host:' "$scratch/example.out" | cut -c1-120
for line in 'host: round 2 done' 'host: set point 23.5 confirmed'; do
  grep -qx "$line" "$scratch/example.out" || fail "the minimal host did not print '$line'"
done
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=""

# What the example's build asks pkg-config for comes from a package the page names.
for needed in $(sed -n 's/.*pkg_check_modules([A-Z_]* REQUIRED IMPORTED_TARGET \([a-z0-9_.-]*\)).*/\1/p' \
  /usr/share/doc/morla-dev/examples/minimal-host/CMakeLists.txt); do
  owner=$(dpkg -S "$(pkg-config --variable=pcfiledir "$needed")/$needed.pc" | cut -d: -f1)
  grep -q "apt-get install .*$owner" "$page" ||
    fail "the minimal host needs $owner ($needed), which morla(7) does not name"
  echo "the minimal host needs $owner, named by morla(7)"
done

echo "== build lines of morla(7), each as it stands"
build_lines "$page" "$scratch/lines"

echo "== morla-bench's maintainer scripts: upgrade, removal, purge"
dpkg -i "$native"/morla-bench_*.deb >/dev/null || fail "morla-bench does not upgrade over itself"
dpkg -r morla-bench >/dev/null || fail "morla-bench does not remove"
dpkg -P morla-bench >/dev/null || fail "morla-bench does not purge"
[ ! -e /var/lib/systemd/deb-systemd-helper-enabled/morla-sim.service.dsh-also ] ||
  fail "the purge left deb-systemd-helper's state of morla-sim.service"
echo "upgraded, removed and purged"
# What the scripts ask of systemd where it runs: the package's scripts with their two system
# paths pointed into a scratch tree where systemd's run folder exists and the bench host's
# template is installed, two of its instances running, and systemctl and the deb-systemd tools
# recording their calls (no mount, no change outside the scratch folder).
stub=$scratch/systemd-stub
mkdir -p "$stub/bin" "$stub/units" "$stub/control" "$stub/run/systemd/system"
dpkg-deb -e "$native"/morla-bench_*.deb "$stub/control"
for script in postinst prerm postrm; do
  sed -e "s|/run/systemd/system|$stub/run/systemd/system|g" -e "s|/lib/systemd/system|$stub/units|g" \
    "$stub/control/$script" >"$stub/$script"
done
for command in systemctl deb-systemd-invoke deb-systemd-helper; do
  cat >"$stub/bin/$command" <<STUB
#!/bin/sh
echo "$command \$*" >>"$stub/calls"
case "\$*" in
  *list-units*) printf 'morla-host@a.service loaded active running\nmorla-host@b.service loaded active running\n' ;;
esac
STUB
  chmod +x "$stub/bin/$command"
done
: >"$stub/units/morla-host@.service"
(export PATH="$stub/bin:$PATH" && sh "$stub/postinst" configure 1.0.0 && echo -- >>"$stub/calls" &&
  sh "$stub/prerm" remove && sh "$stub/postrm" remove) ||
  fail "morla-bench's maintainer scripts fail where systemd runs"
for call in 'systemctl --system daemon-reload' 'deb-systemd-invoke restart morla-sim.service' \
  'deb-systemd-invoke restart morla-host@a.service' 'deb-systemd-invoke restart morla-host@b.service'; do
  sed '/^--$/q' "$stub/calls" | grep -qx "$call" || fail "an upgrade does not call '$call'"
done
for call in 'deb-systemd-invoke stop morla-sim.service' 'deb-systemd-invoke stop morla-host@b.service' \
  'systemctl --system daemon-reload'; do
  sed '1,/^--$/d' "$stub/calls" | grep -qx "$call" || fail "a removal does not call '$call'"
done
echo "where systemd runs: an upgrade reloads it and restarts the simulator and each running instance; a removal stops them"

[ -z "$armhf" ] && exit 0

echo "== armhf packages: 32-bit ARM code, morla-host under qemu-arm"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
  "${apt[@]}" update
fi
# What dpkg-shlibdeps computed for the controller, as armhf packages, and the emulator.
# The -dev package's own build dependencies are not needed to run its host check, nor the
# page's JavaScript libraries (architecture all).
depends=$(for deb in "$armhf"/*_armhf.deb; do dpkg-deb -f "$deb" Depends; done |
  tr ',' '\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | grep -v -e '^morla-' -e '^libsmdhost' \
  -e '-dev$' -e '^init-system-helpers$' -e '^libjs-' | sort -u | sed 's/$/:armhf/')
echo "armhf Depends: $(echo $depends)"
"${apt[@]}" install $depends qemu-user >/dev/null
unpacked=$scratch/armhf
for deb in "$armhf"/*_armhf.deb; do
  dpkg-deb -x "$deb" "$unpacked"
done
arm_module=$(find "$unpacked" -name morla.so)
arm_framework=$(find "$unpacked" -name libsmdhost.so.1)
for binary in "$arm_module" "$unpacked/usr/bin/morla-host" "$unpacked/usr/bin/morla-sim" \
  "$unpacked/usr/lib/arm-linux-gnueabihf/morla/morla-host-check" "$arm_framework"; do
  kind=$(file -b "$binary")
  echo "${binary#"$unpacked"}: $kind"
  case "$kind" in
    *"ELF 32-bit LSB"*", ARM, EABI5"*) ;;
    *) fail "$binary is not 32-bit ARM code" ;;
  esac
done
(cd "$scratch" && env -u LD_LIBRARY_PATH qemu-arm "$unpacked/usr/bin/morla-host" --simulate \
  --rounds 1 --module "$arm_module" --workdir "$unpacked/usr/share/morla/examples" \
  >"$scratch/armhf.out") || fail "armhf morla-host failed: $(tail -n 5 "$scratch/armhf.out")"
grep -v '^alarmSignalIdMap_ ' "$scratch/armhf.out" | tail -n 5
env -u LD_LIBRARY_PATH qemu-arm "$unpacked/usr/lib/arm-linux-gnueabihf/morla/morla-host-check" "$arm_framework" \
  --module "$arm_module" >"$scratch/armhf-check.out" ||
  fail "the armhf host check fails the armhf stand-in: $(cat "$scratch/armhf-check.out")"
tail -n 1 "$scratch/armhf-check.out"

echo "== both kits side by side: the armhf kit beside this machine's, a host cross-built against it"
dpkg -i "$native"/morla-bench_*.deb >/dev/null || fail "morla-bench does not install again"
"${apt[@]}" install "$armhf"/morla-module_*_armhf.deb "$armhf"/libsmdhost1_*_armhf.deb \
  "$armhf"/morla-dev_*_armhf.deb g++-arm-linux-gnueabihf libmodbus-dev:armhf >"$scratch/both.log" 2>&1 ||
  fail "the armhf kit does not install beside this machine's: $(grep -e '^dpkg' -e '^E:' "$scratch/both.log" | head -n 5)"
native_arch=$(dpkg --print-architecture)
for package in morla-module libsmdhost1 morla-dev; do
  for arch in "$native_arch" armhf; do
    [ "$(dpkg-query -W -f '${db:Status-Status}' "$package:$arch" 2>/dev/null)" = installed ] ||
      fail "$package:$arch is not installed beside the other architecture's"
  done
done
echo "installed side by side: morla-module, libsmdhost1 and morla-dev for $native_arch and armhf"
morla-host-check >/dev/null || fail "this machine's host check no longer runs from PATH"
qemu-arm /usr/lib/arm-linux-gnueabihf/morla/morla-host-check >"$scratch/armhf-kit-check.out" ||
  fail "the armhf kit's host check fails: $(cat "$scratch/armhf-kit-check.out")"
tail -n 1 "$scratch/armhf-kit-check.out"
cp -r /usr/share/doc/morla-dev/examples/minimal-host "$scratch/cross"
(cd "$scratch/cross" && cmake -S . -B build -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=/usr/share/morla/armhf-toolchain.cmake >"$scratch/cross.log" &&
  cmake --build build >>"$scratch/cross.log") ||
  fail "the minimal host does not cross-build against the armhf kit: $(tail -n 20 "$scratch/cross.log")"
kind=$(file -b "$scratch/cross/build/minimal-host")
case "$kind" in
  *"ELF 32-bit LSB"*", ARM, EABI5"*) echo "cross-built minimal-host: $kind" ;;
  *) fail "the cross-built minimal host is not 32-bit ARM code: $kind" ;;
esac
morla-sim --tcp 127.0.0.1:0 >"$scratch/sim2.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on tcp ' "$scratch/sim2.out" && break
  sleep 0.1
done
port=$(sed -n 's/^listening on tcp 127.0.0.1:\([0-9]*\)$/\1/p' "$scratch/sim2.out")
[ -n "$port" ] || fail "morla-sim did not start: $(cat "$scratch/sim2.out")"
(cd "$scratch" && qemu-arm "$scratch/cross/build/minimal-host" "127.0.0.1:$port" 2 >"$scratch/cross.out" 2>&1) ||
  fail "the cross-built minimal host failed under qemu-arm: $(grep '^host:' "$scratch/cross.out" | cut -c1-200)"
for line in 'host: round 2 done' 'host: set point 23.5 confirmed'; do
  grep -qx "$line" "$scratch/cross.out" || fail "the cross-built minimal host did not print '$line'"
done
grep '^host:' "$scratch/cross.out" | grep -v document
echo "packages: checked"
