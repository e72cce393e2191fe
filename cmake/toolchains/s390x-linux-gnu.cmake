# IBM Z (64-bit, big-endian) with Debian's g++-s390x-linux-gnu; tests run
# under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QZBMP_CROSS_TRIPLE s390x-linux-gnu)
set(QZBMP_QEMU_CPU s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
