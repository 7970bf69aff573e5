# The build for Windows (the windows preset, cmake/mingw-w64-x86_64.cmake):
# the door, the emulated PC and sumbrel-sim.exe, with the tests that apply
# to them run under Wine. Included from the top CMakeLists.txt, which has
# made sumbrel_door, sumbrel_emu and sumbrel_sim already.
#
# Left out here, because they are Linux's own: the DOS build (it needs the
# host's g++ -m16 and ld), the real-mode check (the same compiler), the
# sysop's tools (console socket, attach, wfc, log, web: Unix sockets and
# libraries Debian has for Linux only) and the benchmarks.

# Every Windows program of the build: only what a stock Windows has.
foreach(t sumbrel_emu sumbrel_door sumbrel_sim sumbrel-sim)
  target_compile_definitions(${t} PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endforeach()

# The host layer's portable core: plain code, no system header.
set(HOST_CORE_SOURCES
  ${CMAKE_SOURCE_DIR}/platform/host/call_port.cpp
  ${CMAKE_SOURCE_DIR}/platform/host/cp437_utf8.cpp
  ${CMAKE_SOURCE_DIR}/platform/host/door32.cpp
  ${CMAKE_SOURCE_DIR}/platform/host/door32_wiring.cpp
  ${CMAKE_SOURCE_DIR}/platform/host/key_decoder.cpp
  ${CMAKE_SOURCE_DIR}/platform/host/screen_render.cpp
  ${CMAKE_SOURCE_DIR}/platform/host/telnet.cpp)
add_library(sumbrel_host_core STATIC ${HOST_CORE_SOURCES})
target_include_directories(sumbrel_host_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(sumbrel_host_core PUBLIC sumbrel_emu sumbrel_door)
target_compile_options(sumbrel_host_core PRIVATE ${SUMBREL_WARNINGS})

# sumbrel.exe over the host layer with Windows' own parts, and its tests
# through a Windows board (platform/host/win32/host.cmake).
include(${CMAKE_SOURCE_DIR}/platform/host/win32/host.cmake)

if(BUILD_TESTING)
  add_subdirectory(tests/windows)
endif()
