# 32-bit ARM Linux with hardware floating point (Debian's armhf: Raspberry
# Pi OS 32-bit, older boards): cmake --preset armhf.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(SUMBREL_CROSS_TRIPLET arm-linux-gnueabihf)
set(SUMBREL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
