# 64-bit Arm (little-endian) with Debian's g++-aarch64-linux-gnu; tests run
# under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QZBMP_CROSS_TRIPLE aarch64-linux-gnu)
set(QZBMP_QEMU_CPU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
