# Cross build for 64-bit ARM Linux (aarch64, the architecture of Android phones) with Debian's
# cross compiler (g++-aarch64-linux-gnu), the target programs run under qemu-user (qemu-aarch64).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#     -DQUORVEL_TOOLS=OFF -DQUORVEL_BENCH=OFF -DQUORVEL_JAVA_TESTS=OFF
#   cmake --build build-arm64 && ctest --test-dir build-arm64
#
# The target's C library and libstdc++ come with the cross compiler in /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(quorvel_cross_triple aarch64-linux-gnu)
set(quorvel_cross_sysroot /usr/${quorvel_cross_triple})
set(CMAKE_C_COMPILER ${quorvel_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${quorvel_cross_triple}-g++)

# Libraries, headers and CMake packages only from the target's tree, never the build machine's
# (whose x86-64 libraries would not link); programs (javac, the build tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${quorvel_cross_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest, gtest_discover_tests and every add_test of a target program run it under qemu-user; -L
# points qemu at the target's dynamic loader and libraries.
find_program(QUORVEL_QEMU_AARCH64 qemu-aarch64)
if(QUORVEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_QEMU_AARCH64} -L ${quorvel_cross_sysroot})
else()
  message(WARNING "qemu-aarch64 not found (Debian package qemu-user): "
                  "the target's tests cannot run")
endif()
