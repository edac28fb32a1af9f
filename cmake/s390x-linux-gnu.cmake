# 64-bit big-endian IBM Z, with Debian's g++-s390x-linux-gnu; programs run
# under qemu-s390x-static.
set(VEXAL_CROSS_TRIPLET s390x-linux-gnu)
set(VEXAL_CROSS_PROCESSOR s390x)
set(VEXAL_CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
