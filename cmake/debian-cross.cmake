# Cross-building on Debian with the packaged cross compiler (g++-<triplet>)
# against a sysroot: one directory holding the target architecture's Debian
# packages unpacked (the C library, libstdc++, libcurl and the libraries it
# needs, RE2, GoogleTest, the JSON headers), which tools/check-cross makes
# with apt-get download and dpkg -x. Nothing of the target is installed on
# the build machine.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/<triplet>.cmake \
#         -DVEXAL_CROSS_SYSROOT=<sysroot> ...
#
# Included by the <triplet>.cmake toolchain files, which set
# VEXAL_CROSS_TRIPLET, VEXAL_CROSS_PROCESSOR and VEXAL_CROSS_QEMU first.
#
# Programs are linked dynamically, as the target's own packages would link
# them, and run under qemu-user with the sysroot as the root of their
# libraries (qemu's -L): the emulator that CMake and CTest put before every
# target program they run.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VEXAL_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXAL_CROSS_TRIPLET})

set(CMAKE_CXX_COMPILER ${VEXAL_CROSS_TRIPLET}-g++)

# try_compile projects read this file again: they need the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXAL_CROSS_SYSROOT)
if(NOT VEXAL_CROSS_SYSROOT OR NOT IS_DIRECTORY "${VEXAL_CROSS_SYSROOT}/usr/lib/${VEXAL_CROSS_TRIPLET}")
  message(FATAL_ERROR
    "VEXAL_CROSS_SYSROOT (\"${VEXAL_CROSS_SYSROOT}\") must name a sysroot with the "
    "${VEXAL_CROSS_TRIPLET} libraries; tools/check-cross makes one")
endif()
set(CMAKE_SYSROOT ${VEXAL_CROSS_SYSROOT})

# Libraries, headers and CMake packages come from the sysroot only; the
# programs run at build time (pkg-config, qemu) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files only, and puts the sysroot before
# the paths they name.
set(ENV{PKG_CONFIG_LIBDIR}
    "${VEXAL_CROSS_SYSROOT}/usr/lib/${VEXAL_CROSS_TRIPLET}/pkgconfig:${VEXAL_CROSS_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VEXAL_CROSS_SYSROOT}")

# Without it CTest would run the target's programs on the build machine.
find_program(VEXAL_CROSS_EMULATOR ${VEXAL_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXAL_CROSS_EMULATOR} -L ${VEXAL_CROSS_SYSROOT})
