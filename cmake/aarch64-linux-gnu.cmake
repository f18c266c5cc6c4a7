# Cross-compilation for the AArch64 board with Debian's cross GCC 12 (g++-aarch64-linux-gnu).
# The target's headers and libraries come from a sysroot: -DBOARD_SYSROOT=DIR or the environment
# variable of the same name (a board SDK's sysroot, or the Debian arm64 root scripts/board-build
# makes).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)

if(NOT BOARD_SYSROOT AND DEFINED ENV{BOARD_SYSROOT})
    set(BOARD_SYSROOT "$ENV{BOARD_SYSROOT}")
endif()
if(NOT BOARD_SYSROOT OR NOT EXISTS "${BOARD_SYSROOT}/usr/include")
    message(FATAL_ERROR "BOARD_SYSROOT must name the board's root file system (a directory with "
        "usr/include and usr/lib/aarch64-linux-gnu): pass -DBOARD_SYSROOT=DIR, or run "
        "scripts/board-build, which makes a Debian 12 arm64 one. Now: '${BOARD_SYSROOT}'")
endif()
# try_compile projects see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BOARD_SYSROOT)

set(CMAKE_SYSROOT "${BOARD_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${BOARD_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files and prefixes their paths with the sysroot.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${BOARD_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${BOARD_SYSROOT}/usr/share/pkgconfig:${BOARD_SYSROOT}/usr/local/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${BOARD_SYSROOT}")

# Test programs run under user-mode emulation with the sysroot's dynamic loader and libraries.
find_program(QEMU_AARCH64 qemu-aarch64)
if(QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_AARCH64};-L;${BOARD_SYSROOT}")
endif()
