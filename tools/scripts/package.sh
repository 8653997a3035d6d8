#!/usr/bin/env bash
# Builds the Debian packages morla-module (for the controller's host), libsmdhost1 (the framework
# stand-in), morla-dev (for a host's build) and morla-bench (bench host and simulator) into
# BUILD_DIR/packages: for this machine, or with --armhf for the controller (32-bit ARM), from the
# same CMake project, with Debian's build flags.
# Usage: tools/scripts/package.sh [--armhf] [BUILD_DIR]   (default build-deb or build-deb-armhf)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

configure=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORLA_BUILD_TESTS=OFF)
extra_cxxflags=""
if [ "${1:-}" = "--armhf" ]; then
  shift
  # The flags below replace the toolchain file's, which silence GCC's note on the ARM passing of
  # some iterators changed in GCC 7.1 (one GCC builds everything here).
  extra_cxxflags="-Wno-psabi"
  build=${1:-$root/build-deb-armhf}
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "adding the armhf architecture to dpkg"
    $sudo dpkg --add-architecture armhf
  fi
  "$root/tools/scripts/deps.sh" -f "$root/tools/packages-armhf.txt" -f "$root/tools/packages-deb.txt"
  configure+=(-DCMAKE_TOOLCHAIN_FILE="$root/tools/scripts/armhf-toolchain.cmake")
  # dpkg-shlibdeps reads the armhf libraries' dependency information.
  export DEB_HOST_ARCH=armhf
else
  build=${1:-$root/build-deb}
  "$root/tools/scripts/deps.sh" -f "$root/tools/packages.txt" -f "$root/tools/packages-deb.txt"
fi

# Debian's hardening flags (fortified functions, read-only relocations bound at load), given
# explicitly so that they hold in a build folder configured before.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(cd "$root" && dpkg-buildflags --get CPPFLAGS)
ldflags=$(cd "$root" && dpkg-buildflags --get LDFLAGS)
configure+=(
  -DCMAKE_C_FLAGS="$(cd "$root" && dpkg-buildflags --get CFLAGS) $cppflags"
  -DCMAKE_CXX_FLAGS="$(cd "$root" && dpkg-buildflags --get CXXFLAGS) $cppflags $extra_cxxflags"
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags")

cmake -S "$root" -B "$build" -G Ninja "${configure[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)

# CPack gives a package with a shared library on the loader's path a postinst and a postrm that
# run ldconfig; the package's ldconfig trigger does that already, so the scripts are dropped.
for deb in "$build"/packages/libsmdhost*.deb; do
  tree=$(mktemp -d "$build/packages/deb.XXXXXX")
  dpkg-deb -R "$deb" "$tree"
  rm -f "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm"
  dpkg-deb --root-owner-group --build "$tree" "$deb" >/dev/null
  rm -rf "$tree"
done

# CPack's debug-symbol packages list their files in md5sums by the path they were staged at and
# lack the documentation folder, which in a -dbgsym package points to that of the package it
# depends on: both are put right with dpkg-deb.
for ddeb in "$build"/packages/*.ddeb; do
  package=$(dpkg-deb -f "$ddeb" Package)
  tree=$(mktemp -d "$build/packages/ddeb.XXXXXX")
  dpkg-deb -R "$ddeb" "$tree"
  mkdir -p "$tree/usr/share/doc"
  ln -s "${package%-dbgsym}" "$tree/usr/share/doc/$package"
  (cd "$tree" && find usr -type f -printf '%P\0' | sort -z |
    (cd usr && xargs -0 md5sum) | sed 's|  |  usr/|' >DEBIAN/md5sums)
  dpkg-deb --root-owner-group --build "$tree" "$ddeb" >/dev/null
  rm -rf "$tree"
done
ls "$build"/packages/*.deb "$build"/packages/*.ddeb
