#!/usr/bin/env bash
# Installs the Debian packages named on the command line, or listed one per line in the files
# given with -f (tools/packages*.txt; # starts a comment), that are not installed yet. Run by the
# build scripts; needs root or sudo on a machine that lacks a package. A list file that is missing
# or names no package is an error, as is a call that names none at all.
# Usage: tools/scripts/deps.sh [-f LIST_FILE]... [PACKAGE]...
set -euo pipefail

packages=()
while [ $# -gt 0 ]; do
  if [ "$1" = -f ]; then
    list=${2:?"deps.sh: -f needs a list file"}
    [ -f "$list" ] || { echo "deps.sh: no package list $list" >&2; exit 1; }
    listed=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$' || true)
    [ -n "$listed" ] || { echo "deps.sh: $list names no package" >&2; exit 1; }
    # shellcheck disable=SC2206
    packages+=($listed)
    shift 2
  else
    packages+=("$1")
    shift
  fi
done
[ ${#packages[@]} -gt 0 ] || { echo "deps.sh: no package named" >&2; exit 1; }

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Other builds on the same machine may hold dpkg's lock for a while: wait for it, not fail.
lock=(-o DPkg::Lock::Timeout=900)
$sudo apt-get "${lock[@]}" update -qq
$sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
