# SPDX-License-Identifier: MIT
# 32-bit ARMv7 Linux with hardware floating point (Debian's armhf: Raspberry
# Pi 2 and later on 32-bit Raspberry Pi OS), cross-built and run under qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc-12)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++-12)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The cross compiler's C library comes first, ahead of a multiarch one of the
# same architecture that Debian may have installed beside it (with ALSA's
# library, which bitpulse-play plays through); a mixture does not run.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/lib)
set(BITPULSE_DEBIAN_ARCHITECTURE armhf)
set(BITPULSE_TRIPLET arm-linux-gnueabihf)
