# Cross build for the controller: 32-bit ARM, hard-float (Debian armhf), 4-byte pointers.
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=tools/scripts/armhf-toolchain.cmake
#
# Compilers come from g++-arm-linux-gnueabihf; the libraries the module, the host stand-in, the
# tools and the tests link against are Debian's armhf multiarch packages (libjsoncpp-dev:armhf
# and so on, under /usr/lib/arm-linux-gnueabihf). Test programs run on this machine through
# qemu-arm; tools/scripts/test-armhf.sh installs all of it and runs the suite.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(MORLA_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${MORLA_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MORLA_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${MORLA_ARMHF_TRIPLET})
# Installed the way the controller's Debian lays out armhf libraries (GNUInstallDirs picks the
# multiarch folder for native builds only): /usr/lib/arm-linux-gnueabihf/morla/morla.so.
set(CMAKE_INSTALL_LIBDIR lib/${MORLA_ARMHF_TRIPLET} CACHE PATH "Object code libraries")
# GCC notes that the passing of some iterators changed in GCC 7.1; everything here, the
# libraries included, is built by one GCC, so the note says nothing about this build.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# With the library architecture set, find_library and find_package look in
# /usr/lib/arm-linux-gnueabihf (the :armhf packages) instead of the build machine's directory;
# programs (pkg-config, python3) stay the build machine's.

# pkg-config (jsoncpp, libmodbus, sqlite3) reads the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${MORLA_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Runs ARM programs here: test discovery at build time, every ctest command, and (as the
# MORLA_EMULATOR command prefix) the tools the end-to-end tests start.
# The programs find their loader and libc where the controller has them, in the armhf multiarch
# directories that libc6:armhf fills. Pointing the emulator at the cross toolchain's tree instead
# (qemu-arm -L /usr/arm-linux-gnueabihf) pairs that tree's loader with the multiarch libc of
# another glibc build, and every program that starts a thread then crashes.
find_program(MORLA_QEMU_ARM qemu-arm)
if(MORLA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORLA_QEMU_ARM})
endif()
