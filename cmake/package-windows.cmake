# The Windows package: a zip a sysop unpacks into the board's door folder.
#
#   cmake -DSOURCE=DIR -DOUT=ZIP -DSTAGE=DIR -DPROGRAMS="A.exe;B.exe" [-DSTRIP=PROGRAM] -P package-windows.cmake
#
# It holds the programs, the manual and sumbrel-sim's reference as text
# (CR LF line ends, for Notepad), README.TXT and the example board.
cmake_minimum_required(VERSION 3.20)
foreach(v SOURCE OUT STAGE PROGRAMS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "package-windows.cmake needs -D${v}=")
  endif()
endforeach()

get_filename_component(top ${OUT} NAME_WLE)
set(dir ${STAGE}/${top})
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${dir})
foreach(p ${PROGRAMS})
  if(NOT EXISTS ${p})
    message(FATAL_ERROR "${p} has not been built")
  endif()
  file(COPY ${p} DESTINATION ${dir})
  # What a sysop runs needs no debugging symbols.
  if(STRIP)
    get_filename_component(name ${p} NAME)
    execute_process(COMMAND ${STRIP} ${dir}/${name} RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR "could not strip ${name}")
    endif()
  endif()
endforeach()

# Text for Windows: LF becomes CR LF.
function(windows_text from to)
  file(READ ${from} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${to} "${text}")
endfunction()

# The manual page as plain text (no overstriking), as `man sumbrel` shows it.
find_program(GROFF groff REQUIRED)
execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u -P-o ${SOURCE}/docs/sumbrel.1
  OUTPUT_FILE ${STAGE}/manual.txt RESULT_VARIABLE rendered)
if(NOT rendered EQUAL 0)
  message(FATAL_ERROR "groff could not render docs/sumbrel.1")
endif()
windows_text(${STAGE}/manual.txt ${dir}/SUMBREL.TXT)
windows_text(${SOURCE}/docs/sumbrel-sim.md ${dir}/SUMBREL-SIM.TXT)
windows_text(${SOURCE}/README.md ${dir}/README.TXT)
file(COPY ${SOURCE}/examples DESTINATION ${dir})

file(REMOVE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT} --format=zip ${top}
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "could not write ${OUT}")
endif()
message(STATUS "${OUT}")
