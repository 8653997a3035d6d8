# Cross-building a host of morla.so for the controller (Debian armhf, 32-bit ARM hard-float)
# against the armhf kit installed beside this machine's:
#
#   sudo dpkg --add-architecture armhf && sudo apt-get update
#   sudo apt-get install g++-arm-linux-gnueabihf qemu-user morla-dev:armhf libmodbus-dev:armhf
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=/usr/share/morla/armhf-toolchain.cmake
#   cmake --build build-armhf
#   qemu-arm build-armhf/minimal-host 127.0.0.1:1502   # or copy it to the controller
#
# find_package(morla) then finds /usr/lib/arm-linux-gnueabihf/cmake/morla, whose MORLA_MODULE is
# /usr/lib/arm-linux-gnueabihf/morla/morla.so, and pkg-config reads the armhf .pc files only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(MORLA_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${MORLA_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MORLA_ARMHF_TRIPLET}-g++)
# Libraries, headers and CMake packages from Debian's armhf multiarch folders
# (/usr/lib/arm-linux-gnueabihf); programs stay this machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${MORLA_ARMHF_TRIPLET})
# GCC notes that the passing of some iterators changed in GCC 7.1; the kit and Debian's armhf
# libraries are all built by GCC 12, so the note says nothing here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${MORLA_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs of the host's own build run here through the emulator. They find their loader and
# libc where the controller has them, in the armhf multiarch folders that libc6:armhf fills.
# Pointing the emulator at the cross toolchain's tree instead (qemu-arm -L /usr/arm-linux-gnueabihf)
# pairs that tree's loader with the multiarch libc of another glibc build, and every program that
# starts a thread then crashes.
find_program(MORLA_QEMU_ARM qemu-arm)
if(MORLA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORLA_QEMU_ARM})
endif()
