# Shared part of the Debian cross toolchains: the caller sets
# QZBMP_CROSS_TRIPLE (a Debian multiarch triple) and CMAKE_SYSTEM_PROCESSOR.
# The compilers are Debian's g++-<triple> packages, the target's libraries
# live in /usr/<triple>, and target programs (tests, test discovery) run
# under qemu-user with that directory as their library root.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${QZBMP_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QZBMP_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QZBMP_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user names its emulators after the processor (qemu-user-static adds a
# -static suffix).
find_program(QZBMP_QEMU NAMES qemu-${QZBMP_QEMU_CPU} qemu-${QZBMP_QEMU_CPU}-static)
if(QZBMP_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QZBMP_QEMU} -L /usr/${QZBMP_CROSS_TRIPLE})
else()
  message(WARNING "qemu-${QZBMP_QEMU_CPU} not found (Debian package qemu-user): "
                  "the tests cannot be listed or run")
endif()
