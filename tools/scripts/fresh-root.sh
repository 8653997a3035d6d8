#!/usr/bin/env bash
# Runs COMMAND as root in a new Debian 12 minimal root (debootstrap minbase plus git) holding a
# clone of this checkout's committed HEAD in /root/morla, the way a new user's machine starts.
# Usage: tools/scripts/fresh-root.sh 'COMMAND'
#   MORLA_FRESH_CACHE=DIR keeps debootstrap's downloaded base packages in DIR/base.tar between
#   runs (the root is still installed anew from them each time); unset, everything is fetched.
# The archive is the one this machine's apt uses. Every mount lives in a private mount
# namespace that ends with the run, and the root is deleted only when nothing is mounted in it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -ne 1 ]; then
  echo "usage: tools/scripts/fresh-root.sh 'COMMAND'" >&2
  exit 2
fi
command=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-root.sh: must run as root (debootstrap, chroot and mounts)" >&2
  exit 2
fi
"$root/tools/scripts/deps.sh" -f "$root/tools/packages-fresh-root.txt"

suite=bookworm
# The Debian archive this machine's apt is configured with: the first deb822 source (or
# one-line entry) that serves the release itself, not its -updates or -security suites.
mirror=$(
  {
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null
    echo
    # One-line entries, turned into the same form.
    grep -hE '^deb\s' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -E 's/\[[^]]*\]//' |
      awk '{ print "Types: deb"; print "URIs: " $2; print "Suites: " $3; print "" }' || true
  } | awk -v suite="$suite" '
    /^[[:space:]]*$/ { if (deb && has_suite && uri != "") exit; deb = has_suite = 0; uri = ""; next }
    /^Types:/ { deb = / deb( |$)/ }
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) has_suite = 1 }
    END { if (deb && has_suite && uri != "") print uri }'
)
if [ -z "$mirror" ]; then
  echo "fresh-root.sh: no Debian source for $suite in this machine's apt configuration" >&2
  exit 1
fi

git -C "$root" diff --quiet HEAD ||
  echo "fresh-root.sh: note: uncommitted changes are not in the root (it clones HEAD)" >&2

work=$(mktemp -d "${TMPDIR:-/var/tmp}/morla-fresh-root.XXXXXX")
target=$work/root
cleanup() {
  # Mounts belong to the namespace below and are gone with it; a mount still seen here would
  # reach outside the root, so the root is then left in place rather than deleted through it.
  if findmnt -rn -o TARGET | grep -q "^$work"; then
    echo "fresh-root.sh: something is still mounted under $work; left in place" >&2
    return
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

start=$SECONDS
base=(--variant=minbase --include=git "$suite" "$target" "$mirror")
if [ -n "${MORLA_FRESH_CACHE:-}" ]; then
  mkdir -p "$MORLA_FRESH_CACHE"
  tarball=$(cd "$MORLA_FRESH_CACHE" && pwd)/base.tar
  [ -f "$tarball" ] || debootstrap --make-tarball="$tarball" "${base[@]}" >"$work/debootstrap.log"
  base=(--unpack-tarball="$tarball" "${base[@]}")
fi
echo "== fresh root: debootstrap $suite (minbase, git) from $mirror"
if ! unshare --mount --propagation private debootstrap "${base[@]}" >>"$work/debootstrap.log" 2>&1; then
  tail -n 30 "$work/debootstrap.log" >&2
  exit 1
fi
echo "fresh root: base system in $((SECONDS - start)) s"

# The root's apt reads the same archive as this machine's, with the same acquire settings
# (a dated snapshot archive needs its Valid-Until check off, for example).
: >"$target/etc/apt/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  grep -q "debian-archive-keyring" "$f" && cp "$f" "$target/etc/apt/sources.list.d/"
done
for f in /etc/apt/apt.conf.d/*; do
  grep -qE '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy)' "$f" &&
    cp "$f" "$target/etc/apt/apt.conf.d/"
done
cp /etc/resolv.conf "$target/etc/resolv.conf"
# A minimal root has no /etc/hosts, so "localhost" would not resolve there as it does on every
# installed machine (the browser tests' driver is reached by that name).
[ -f "$target/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$target/etc/hosts"
# Daemons of the packages installed in the root (the tests' mosquitto and prometheus) are not
# started: the root shares this machine's network and processes, and they would outlive the run.
printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d"
chmod 755 "$target/usr/sbin/policy-rc.d"
git clone --quiet --no-hardlinks "$root" "$target/root/morla"

echo "== fresh root: $command"
run_start=$SECONDS
status=0
unshare --mount --propagation private bash -c '
  set -e
  target=$1
  shift
  mount -t proc proc "$target/proc"
  mount --rbind /sys "$target/sys"
  mount --rbind /dev "$target/dev"
  mount -t tmpfs tmpfs "$target/tmp"
  exec chroot "$target" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /root/morla && $1"
' fresh-root "$target" "$command" || status=$?
echo "fresh root: command finished with status $status in $((SECONDS - run_start)) s" \
  "($((SECONDS - start)) s with the base system)"
exit "$status"
