# SPDX-License-Identifier: MIT
# ARMv6 Linux (Raspberry Pi 1, Zero and Zero W), whatever their C library:
# Debian's armel compiler (an ARMv5TE baseline, which ARMv6 runs), linked
# fully statically, and tested under qemu as the Pi's ARM1176 processor.
# Debian's armhf targets ARMv7 and does not run there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc-12)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++-12)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(BITPULSE_STATIC ON CACHE BOOL "Link the program fully statically (the Linux .tar.gz)")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm1176)
