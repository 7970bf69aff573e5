# Builds SUMBREL.EXE the way CMake's own documentation shows (a fresh build
# directory, the Unix Makefiles generator, `cmake --build`) and checks that it
# is byte for byte the SUMBREL.EXE of the build that runs this.
#
#   cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DEXPECTED=.../SUMBREL.EXE
#         -DCXX=... -DBUILD_TYPE=... -P build_with_makefiles.cmake
#
# Both programs are built in one go, so that the object libraries and the
# start-up object they share must come from one rule each.
foreach(var SOURCE_DIR BUILD_DIR EXPECTED CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_with_makefiles.cmake: ${var} not given")
  endif()
endforeach()

file(REMOVE_RECURSE ${BUILD_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G "Unix Makefiles"
          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --parallel 2
          --target sumbrel_dos sumbrel_dos_selftest
  COMMAND_ERROR_IS_FATAL ANY)

foreach(exe SUMBREL.EXE SELFTEST.EXE)
  if(NOT EXISTS ${BUILD_DIR}/dos/${exe})
    message(FATAL_ERROR "the Unix Makefiles build gave no ${BUILD_DIR}/dos/${exe}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILD_DIR}/dos/SUMBREL.EXE ${EXPECTED}
                RESULT_VARIABLE different)
if(different)
  message(FATAL_ERROR "${BUILD_DIR}/dos/SUMBREL.EXE differs from ${EXPECTED}")
endif()
file(REMOVE_RECURSE ${BUILD_DIR})
