# Shared part of the Linux cross builds: clang++ for the target TALMEREX_CROSS_TRIPLE on Debian's
# cross sysroot (/usr/TRIPLE, with GCC's cross libstdc++), linked statically by the cross binutils,
# and run under qemu-user. Included by a toolchain file that sets TALMEREX_CROSS_TRIPLE,
# CMAKE_SYSTEM_PROCESSOR and TALMEREX_QEMU. clang rather than Debian's GCC cross compilers, which
# can't be installed beside g++-multilib.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${TALMEREX_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${TALMEREX_CROSS_TRIPLE})
# The host's ar can't index objects of another machine.
set(CMAKE_AR /usr/bin/${TALMEREX_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${TALMEREX_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${TALMEREX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything linked in, so that qemu-user needs no library of the target's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(TALMEREX_QEMU_PROGRAM ${TALMEREX_QEMU})
if(TALMEREX_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALMEREX_QEMU_PROGRAM})
endif()
