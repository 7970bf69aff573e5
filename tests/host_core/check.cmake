# The host's portable core (the files directly in platform/host, not its
# system folders posix/ and win32/, nor sysop/ and web/) includes no system
# header: what needs one belongs to a system's folder, behind the
# interfaces of system.h, line_transport.h, hook_process.h, terminal.h,
# shell.h and hangup.h. Nor does it include a system folder's own headers,
# which would bring theirs along.
#
#   cmake -DCORE_DIR=DIR -P check.cmake
#
# fails with one line per include found (FILE:LINE: <HEADER>).
cmake_minimum_required(VERSION 3.20)
if(NOT CORE_DIR)
  message(FATAL_ERROR "check.cmake needs -DCORE_DIR=DIR")
endif()

# POSIX, Linux and glibc headers, and Win32's.
set(SYSTEM_HEADERS
  unistd.h termios.h poll.h fcntl.h signal.h pty.h utmp.h dirent.h dlfcn.h spawn.h netdb.h
  strings.h pthread.h sched.h semaphore.h syslog.h pwd.h grp.h glob.h libgen.h wait.h ifaddrs.h
  aio.h mqueue.h termio.h sgtty.h utime.h wordexp.h fnmatch.h ftw.h langinfo.h iconv.h
  windows.h winsock.h winsock2.h ws2tcpip.h mswsock.h winbase.h windef.h winnt.h wincon.h
  winuser.h winerror.h io.h direct.h process.h conio.h shellapi.h shlobj.h tlhelp32.h
  iphlpapi.h afunix.h synchapi.h processthreadsapi.h fileapi.h handleapi.h consoleapi.h)
# Whole folders of them.
set(SYSTEM_PREFIXES sys/ arpa/ netinet/ net/ linux/ asm/ bits/ win32/ posix/
  platform/host/posix/ platform/host/win32/)

file(GLOB CORE_FILES ${CORE_DIR}/*.cpp ${CORE_DIR}/*.h)
if(NOT CORE_FILES)
  message(FATAL_ERROR "no core files in ${CORE_DIR}")
endif()
set(found "")
foreach(path ${CORE_FILES})
  file(STRINGS ${path} lines)
  get_filename_component(name ${path} NAME)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      set(header ${CMAKE_MATCH_1})
      string(TOLOWER "${header}" lower)
      set(bad FALSE)
      if(lower IN_LIST SYSTEM_HEADERS)
        set(bad TRUE)
      endif()
      foreach(prefix ${SYSTEM_PREFIXES})
        string(FIND "${lower}" "${prefix}" at)
        if(at EQUAL 0)
          set(bad TRUE)
        endif()
      endforeach()
      if(bad)
        string(APPEND found "${name}:${number}: <${header}>\n")
      endif()
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "The host's portable core includes system headers; move that code into the "
                      "system's folder (posix/, win32/):\n${found}")
endif()
