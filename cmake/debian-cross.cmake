# What both ARM toolchain files share: Debian's cross compiler for
# SUMBREL_CROSS_TRIPLET, the libraries of that architecture from the
# multiarch folders (/usr/lib/TRIPLET, installed as libfoo-dev:ARCH), and
# qemu-user to run the programs the build makes (the tests, gtest's test
# discovery).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SUMBREL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SUMBREL_CROSS_TRIPLET}-g++)
# find_library and find_package look in the multiarch folders of this
# architecture; the headers shared by every architecture stay in /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE ${SUMBREL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config reads only this architecture's .pc files (and the
# architecture-free ones), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${SUMBREL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
# The dynamic loader and C library of the target come from its multiarch
# libc6 (/lib/TRIPLET, /lib/ld-linux-*.so), so qemu finds them under /
# with no QEMU_LD_PREFIX; it is given anyway, so that a machine with only
# the cross compiler's own C library (/usr/TRIPLET) still runs them.
find_program(SUMBREL_QEMU ${SUMBREL_CROSS_QEMU})
if(SUMBREL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SUMBREL_QEMU} -L /)
endif()
