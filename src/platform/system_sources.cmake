# Which sources of a folder are built for a system. A unit whose code differs per operating
# system has one file per implementation beside its header: <unit>_posix.cpp for every UNIX
# (Linux and macOS), <unit>_linux.cpp for Linux only, <unit>_mac.cpp or .mm for macOS only,
# <unit>_win.cpp for Windows; the files of one system implement the whole header <unit>.h. Any
# other file is built everywhere.
#
# orvane_system_sources(<out> <dir> <system>) sets <out> to the .cpp/.mm files of <dir> built for
# <system> ("Linux", "Darwin", "Windows", or another UNIX by its CMAKE_SYSTEM_NAME). A unit with
# files for some systems but none for this one would only fail at link time: it stops with one
# error naming every missing file.
#
# Run as a script (cmake -DDIR=<dir> -DSYSTEM=<system> -P system_sources.cmake) it prints the
# selected file names, one a line, so the rule can be checked on any host.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(orvane_system_sources out dir system)
  if(system STREQUAL "Windows")
    set(built win)
    set(own win)
  elseif(system STREQUAL "Darwin")
    set(built posix mac)
    set(own mac)
  elseif(system STREQUAL "Linux")
    set(built posix linux)
    set(own linux)
  else()
    set(built posix)
    set(own posix)
  endif()

  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB files "${dir}/*.cpp" "${dir}/*.mm")
  else()
    # A new file is picked up without a manual re-run of the configuration.
    file(GLOB files CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.mm")
  endif()
  list(SORT files)
  set(selected "")
  set(units "")
  set(covered "")
  foreach(f ${files})
    get_filename_component(name "${f}" NAME)
    if(name MATCHES "^(.+)_(posix|linux|mac|win)\\.(cpp|mm)$")
      set(unit "${CMAKE_MATCH_1}")
      list(APPEND units "${unit}")
      if(CMAKE_MATCH_2 IN_LIST built)
        list(APPEND selected "${f}")
        list(APPEND covered "${unit}")
      endif()
    elseif(name MATCHES "\\.cpp$")
      list(APPEND selected "${f}")
    endif()
  endforeach()

  list(REMOVE_DUPLICATES units)
  set(missing "")
  foreach(unit ${units})
    # A unit without a header of its name is internal to its system's files
    # (wakeable_fd_posix.cpp behind wakeable_fd_posix.h): other systems do not need it.
    if(EXISTS "${dir}/${unit}.h" AND NOT unit IN_LIST covered)
      list(APPEND missing "${unit}_${own}.cpp")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing_text)
    message(FATAL_ERROR "${dir} has no ${system} implementation of some units; missing: "
                        "${missing_text}")
  endif()
  set(${out} "${selected}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  orvane_system_sources(selected "${DIR}" "${SYSTEM}")
  foreach(f ${selected})
    get_filename_component(name "${f}" NAME)
    message("${name}")
  endforeach()
endif()
