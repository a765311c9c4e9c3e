# Cross-compiles a big-endian IBM Z (s390x) Linux build with clang and runs it under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(TALMEREX_CROSS_TRIPLE s390x-linux-gnu)
set(TALMEREX_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross-linux.cmake)
