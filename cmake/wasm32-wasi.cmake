# SPDX-License-Identifier: MIT
# WebAssembly (wasm32-wasi) for the web page: the signal modules alone, as
# a module that imports nothing. Debian's clang-14 and lld-14 with wasi-libc
# and the libc++ headers (libc++-14-dev-wasm32).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(BITPULSE_WEB ON)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
# wasi-libc lives in Debian's multiarch folders under /usr.
set(CMAKE_SYSROOT /usr)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_FLAGS_INIT "-isystem /usr/lib/llvm-14/include/wasm32-wasi/c++/v1 -fno-exceptions")
# A library module: no start-up code, no C++ runtime, exports named in the
# source, nothing kept but what they reach.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -nodefaultlibs -Wl,--no-entry -Wl,--strip-all")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lc")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
