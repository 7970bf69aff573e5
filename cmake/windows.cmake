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
# (cmake/package-windows.cmake). Made once the whole build is known, since
# sumbrel.exe's target may be made after this file.
function(sumbrel_windows_package)
  if(NOT TARGET sumbrel)
    message(STATUS "no sumbrel.exe in this build: package-windows is left out")
    return()
  endif()
  add_custom_target(package-windows
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}
            -DOUT=${CMAKE_BINARY_DIR}/sumbrel-${PROJECT_VERSION}-windows-x64.zip
            -DSTAGE=${CMAKE_BINARY_DIR}/package-windows
            "-DPROGRAMS=$<TARGET_FILE:sumbrel>;$<TARGET_FILE:sumbrel-sim>" -DSTRIP=${CMAKE_STRIP}
            -P ${CMAKE_SOURCE_DIR}/cmake/package-windows.cmake
    DEPENDS sumbrel sumbrel-sim
    COMMENT "The Windows package"
    VERBATIM)
endfunction()
cmake_language(DEFER CALL sumbrel_windows_package)

if(BUILD_TESTING)
  add_subdirectory(tests/windows)
endif()
