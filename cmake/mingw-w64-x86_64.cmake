# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, which std::thread and std::mutex need). The C and C++ runtimes are
# linked statically, so sumbrel.exe and sumbrel-sim.exe need no DLL beside
# them. Programs built here run on Linux under Wine (wine64), which ctest
# uses for every test that starts one of them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# binmode.o makes binary the C runtime's default mode, for the standard
# streams and every file the runtime opens: its text mode would turn LF into
# CR LF on the way out and drop CRs on the way in, on the caller's line and
# in sumbrel-sim's output alike.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ /usr/${MINGW_PREFIX}/lib/binmode.o")

# Every test program runs under Wine (tools/wine-run), in a prefix of the
# build's own (BUILD/wineprefix, made at the first run), with exact exit
# codes and no chatter from Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
