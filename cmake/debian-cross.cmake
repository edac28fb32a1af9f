# Cross-building on Debian with the packaged cross compiler (g++-<triplet>)
# and the target's multiarch libraries (apt-get install libfoo-dev:<arch>),
# which live beside the build machine's own: headers in /usr/include and
# /usr/include/<triplet>, libraries in /usr/lib/<triplet>.
#
# Included by the <triplet>.cmake toolchain files, which set
# VEXAL_CROSS_TRIPLET, VEXAL_CROSS_PROCESSOR and VEXAL_CROSS_QEMU first.
#
# Executables are linked statically: they then run under qemu-user (the
# emulator CMake and CTest put before every target program they run) with
# none of the target's shared libraries, and Debian 12's qemu-user aborts
# dynamically linked s390x programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VEXAL_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXAL_CROSS_TRIPLET})

set(CMAKE_CXX_COMPILER ${VEXAL_CROSS_TRIPLET}-g++)

# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VEXAL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Without it CTest would run the target's programs on the build machine.
find_program(VEXAL_CROSS_EMULATOR ${VEXAL_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXAL_CROSS_EMULATOR})
