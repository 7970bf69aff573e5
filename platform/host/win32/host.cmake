# sumbrel.exe, the door on Windows (included from cmake/windows.cmake): the
# host layer's portable core with win32/'s parts. The node's state (sysop/node_state.cpp) is plain code the wiring
# keeps; the rest of sysop/ and web/ are Linux's only.
set(HOST_DIR ${CMAKE_SOURCE_DIR}/platform/host)
if(NOT TARGET sumbrel_host)
  file(GLOB HOST_SOURCES CONFIGURE_DEPENDS ${HOST_DIR}/*.cpp ${HOST_DIR}/win32/*.cpp)
  add_library(sumbrel_host STATIC ${HOST_SOURCES})
  target_include_directories(sumbrel_host PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(sumbrel_host PUBLIC sumbrel_emu sumbrel_door)
  target_compile_options(sumbrel_host PRIVATE ${SUMBREL_WARNINGS})
  target_compile_definitions(sumbrel_host PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endif()
target_sources(sumbrel_host PRIVATE ${HOST_DIR}/sysop/node_state.cpp)
target_link_libraries(sumbrel_host PUBLIC ws2_32)

# The sysop's console (win32/terminal.cpp) comes with the Windows console's
# own work: sumbrel.exe is built once it is there.
if(EXISTS ${HOST_DIR}/win32/terminal.cpp AND NOT TARGET sumbrel)
  add_executable(sumbrel ${CMAKE_SOURCE_DIR}/tools/sumbrel_windows_main.cpp)
  target_link_libraries(sumbrel PRIVATE sumbrel_host)
  target_compile_options(sumbrel PRIVATE ${SUMBREL_WARNINGS})
  target_compile_definitions(sumbrel PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endif()

# Calls through a Windows board (tests/board32).
if(BUILD_TESTING)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/board32 ${CMAKE_BINARY_DIR}/tests/board32)
endif()
