# 32-bit little-endian MIPS (as many routers), with Debian's
# g++-mipsel-linux-gnu; programs run under qemu-mipsel-static.
set(VEXAL_CROSS_TRIPLET mipsel-linux-gnu)
set(VEXAL_CROSS_PROCESSOR mips)
set(VEXAL_CROSS_QEMU qemu-mipsel-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
