# 64-bit ARM Linux (Debian's arm64: Raspberry Pi 3 and later on a 64-bit
# system): cmake --preset arm64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SUMBREL_CROSS_TRIPLET aarch64-linux-gnu)
set(SUMBREL_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
