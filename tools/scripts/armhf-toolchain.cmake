# Cross build for the controller: 32-bit ARM, hard-float (Debian armhf), 4-byte pointers.
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=tools/scripts/armhf-toolchain.cmake
#
# Compilers come from g++-arm-linux-gnueabihf; the libraries the module, the host stand-in, the
# tools and the tests link against are Debian's armhf multiarch packages (libjsoncpp-dev:armhf
# and so on, under /usr/lib/arm-linux-gnueabihf). Test programs run on this machine through
# qemu-arm; tools/scripts/test-armhf.sh installs all of it and runs the suite.
#
# The compilers, the multiarch folders, pkg-config and the emulator are those of the toolchain
# file the kit installs for integrators' hosts, read from here so that the two never part.
include(${CMAKE_CURRENT_LIST_DIR}/../../packaging/dev/armhf-toolchain.cmake)

# Installed the way the controller's Debian lays out armhf libraries (GNUInstallDirs picks the
# multiarch folder for native builds only): /usr/lib/arm-linux-gnueabihf/morla/morla.so.
set(CMAKE_INSTALL_LIBDIR lib/${MORLA_ARMHF_TRIPLET} CACHE PATH "Object code libraries")
