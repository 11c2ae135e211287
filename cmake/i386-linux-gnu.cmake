# SPDX-License-Identifier: MIT
# i386 Linux: a 32-bit build with the host compiler and Debian's 32-bit
# libraries (g++-12-multilib).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

# (CMakeLists.txt keeps a 32-bit x86 build's doubles in SSE2 registers.)
set(flags -m32)
# The kernel's asm headers serve both word sizes. Debian's gcc-multilib links
# them in as /usr/include/asm, but it cannot be installed beside a cross
# compiler such as the s390x one, so link them in here when it is missing.
if(NOT EXISTS /usr/include/asm AND EXISTS /usr/include/x86_64-linux-gnu/asm)
  set(asm_dir ${CMAKE_BINARY_DIR}/i386-include)
  file(MAKE_DIRECTORY ${asm_dir})
  if(NOT EXISTS ${asm_dir}/asm)
    file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm ${asm_dir}/asm SYMBOLIC)
  endif()
  string(APPEND flags " -idirafter ${asm_dir}")
endif()
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
