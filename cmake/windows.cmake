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

# The host layer: its portable core (the files of platform/host itself, no
# system header among them) and Windows's own parts (platform/host/win32/).
# The sysop's tools (sysop/, web/) are POSIX's only.
file(GLOB HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/host/*.cpp
     ${CMAKE_SOURCE_DIR}/platform/host/win32/*.cpp)
add_library(sumbrel_host STATIC ${HOST_SOURCES})
target_include_directories(sumbrel_host PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(sumbrel_host PUBLIC sumbrel_emu sumbrel_door)
target_compile_options(sumbrel_host PRIVATE ${SUMBREL_WARNINGS})
target_compile_definitions(sumbrel_host PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

# sumbrel.exe over the host layer with Windows' own parts, and its tests
# through a Windows board (platform/host/win32/host.cmake).
include(${CMAKE_SOURCE_DIR}/platform/host/win32/host.cmake)

# make package-windows: BUILD/sumbrel-VERSION-windows-x64.zip with
# sumbrel.exe, sumbrel-sim.exe, the manual, README and the example board
# (cmake/package-windows.cmake).
set(WINDOWS_PACKAGE ${CMAKE_BINARY_DIR}/sumbrel-${PROJECT_VERSION}-windows-x64.zip)
set(WINDOWS_PROGRAMS $<TARGET_FILE:sumbrel-sim>)
set(WINDOWS_PROGRAM_TARGETS sumbrel-sim)
if(TARGET sumbrel)
  list(PREPEND WINDOWS_PROGRAMS $<TARGET_FILE:sumbrel>)
  list(APPEND WINDOWS_PROGRAM_TARGETS sumbrel)
else()
  # Without the door the package would be no package.
  list(PREPEND WINDOWS_PROGRAMS ${CMAKE_BINARY_DIR}/sumbrel.exe)
endif()
add_custom_target(package-windows
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DOUT=${WINDOWS_PACKAGE}
          -DSTAGE=${CMAKE_BINARY_DIR}/package-windows "-DPROGRAMS=${WINDOWS_PROGRAMS}" -DSTRIP=${CMAKE_STRIP}
          -P ${CMAKE_SOURCE_DIR}/cmake/package-windows.cmake
  DEPENDS ${WINDOWS_PROGRAM_TARGETS}
  COMMENT "The Windows package"
  VERBATIM)

if(BUILD_TESTING)
  add_subdirectory(tests/windows)
endif()
