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

# What CPack cannot say is put into each package with dpkg-deb:
# - Multi-Arch: same for the module, the stand-in and morla-dev, whose files lie in the
#   architecture's own folders or are the same on every architecture, so that the controller's
#   kit installs beside this machine's; morla-bench keeps its tools in /usr/bin.
# - The stand-in's symbols file (every exported symbol since this version), and no postinst or
#   postrm: CPack's run ldconfig, which the package's ldconfig trigger does already.
# - The root of the data tarball as 0755 (a folder from mktemp is 0700).
for deb in "$build"/packages/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  tree=$(mktemp -d "$build/packages/deb.XXXXXX")
  dpkg-deb -R "$deb" "$tree"
  chmod 0755 "$tree"
  case $package in
    morla-module | libsmdhost* | morla-dev) sed -i '/^Architecture:/a Multi-Arch: same' "$tree/DEBIAN/control" ;;
  esac
  case $package in
    libsmdhost*)
      rm -f "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm"
      (cd "$tree" && dpkg-gensymbols -q -p"$package" -v"$version" -P"$tree" \
        -e"$(find usr/lib -type f -name 'libsmdhost.so.*' | head -n 1)" \
        -O"$tree/DEBIAN/symbols" >/dev/null)
      # A host that links the stand-in builds against morla-dev.
      sed -i '1a * Build-Depends-Package: morla-dev' "$tree/DEBIAN/symbols"
      chmod 0644 "$tree/DEBIAN/symbols"
      ;;
  esac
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
  chmod 0755 "$tree"
  mkdir -p "$tree/usr/share/doc"
  ln -s "${package%-dbgsym}" "$tree/usr/share/doc/$package"
  (cd "$tree" && find usr -type f -printf '%P\0' | sort -z |
    (cd usr && xargs -0 md5sum) | sed 's|  |  usr/|' >DEBIAN/md5sums)
  dpkg-deb --root-owner-group --build "$tree" "$ddeb" >/dev/null
  rm -rf "$tree"
done
ls "$build"/packages/*.deb "$build"/packages/*.ddeb
