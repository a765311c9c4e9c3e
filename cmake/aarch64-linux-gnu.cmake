# Cross-compiles a 64-bit Arm (arm64) Linux build with clang and runs it under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TALMEREX_CROSS_TRIPLE aarch64-linux-gnu)
set(TALMEREX_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross-linux.cmake)
