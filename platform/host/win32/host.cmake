# The host layer on Windows (included from platform/host/CMakeLists.txt):
# the portable core with win32/'s parts, and sumbrel.exe over it. The node's
# state (sysop/node_state.cpp) is plain code the wiring keeps; the rest of
# sysop/ and web/ are Linux's only.
file(GLOB HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/win32/*.cpp)
list(APPEND HOST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sysop/node_state.cpp)
add_library(sumbrel_host STATIC ${HOST_SOURCES})
target_include_directories(sumbrel_host PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(sumbrel_host PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
target_link_libraries(sumbrel_host PUBLIC sumbrel_emu sumbrel_door ws2_32)
target_compile_options(sumbrel_host PRIVATE ${SUMBREL_WARNINGS})

# The sysop's console (win32/terminal.cpp) comes with the Windows console's
# own work: sumbrel.exe is built once it is there.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/win32/terminal.cpp)
  add_executable(sumbrel ${CMAKE_SOURCE_DIR}/tools/sumbrel_windows_main.cpp)
  target_link_libraries(sumbrel PRIVATE sumbrel_host)
  target_compile_options(sumbrel PRIVATE ${SUMBREL_WARNINGS})
endif()
