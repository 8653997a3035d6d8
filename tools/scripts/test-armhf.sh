#!/usr/bin/env bash
# Cross-builds morla.so, the host stand-in, the tools and the tests for the controller (32-bit
# ARM, Debian armhf) and runs the whole test suite under qemu-arm.
# Usage: tools/scripts/test-armhf.sh [BUILD_DIR] [extra cmake arguments...]   (default BUILD_DIR build-armhf)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

# The cross compiler, the emulator and the armhf builds of the libraries, from Debian's multiarch
# archive (tools/packages-armhf.txt); :armhf packages need the architecture known to dpkg first.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "adding the armhf architecture to dpkg"
  $sudo dpkg --add-architecture armhf
fi
"$root/tools/scripts/deps.sh" -f "$root/tools/packages-armhf.txt"

build=${1:-$root/build-armhf}
shift || true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/tools/scripts/armhf-toolchain.cmake" \
  "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"

# The module must be the controller's kind of code, not the build machine's.
module=$(file -b "$build/morla.so")
echo "morla.so: $module"
case "$module" in
  *"ELF 32-bit LSB shared object, ARM, EABI5"*) ;;
  *) echo "morla.so is not a 32-bit ARM shared object" >&2; exit 1 ;;
esac

# ctest runs every test through qemu-arm (CMAKE_CROSSCOMPILING_EMULATOR) and hands the tools'
# command prefix to the end-to-end tests; emulated tests are slow, so they get a longer timeout.
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
