# SPDX-License-Identifier: MIT
# 64-bit ARM Linux (64-bit Raspberry Pi OS, every 64-bit ARM board),
# cross-built and run under qemu's user mode.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The cross compiler's C library comes first, ahead of a multiarch one of the
# same architecture that Debian may have installed beside it (with ALSA's
# library, which bitpulse-play plays through); a mixture does not run.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/lib)
set(BITPULSE_DEBIAN_ARCHITECTURE arm64)
set(BITPULSE_TRIPLET aarch64-linux-gnu)
