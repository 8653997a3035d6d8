#!/bin/sh
# morla-host-check: runs the host check of this machine's architecture, installed with its kit
# in /usr/lib/<triplet>/morla/. MORLA_ARCH=armhf (a Debian architecture) runs another installed
# kit's, e.g. the controller's under qemu-arm where qemu-user-binfmt is installed.
set -e
arch=${MORLA_ARCH:-$(dpkg --print-architecture)}
case $arch in
  amd64) triplet=x86_64-linux-gnu ;;
  arm64) triplet=aarch64-linux-gnu ;;
  armel) triplet=arm-linux-gnueabi ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  i386) triplet=i386-linux-gnu ;;
  mips64el) triplet=mips64el-linux-gnuabi64 ;;
  ppc64el) triplet=powerpc64le-linux-gnu ;;
  riscv64) triplet=riscv64-linux-gnu ;;
  s390x) triplet=s390x-linux-gnu ;;
  *) triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null) || triplet=$arch ;;
esac
check=/usr/lib/$triplet/morla/morla-host-check
if [ ! -x "$check" ]; then
  echo "morla-host-check: no host check for $arch ($check); install morla-dev:$arch" >&2
  exit 2
fi
exec "$check" "$@"
