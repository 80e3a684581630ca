# Includes between the folders of src/ run one way: a folder includes only folders of a lower
# level, never one of its own level or above (the two front-ends, app/ and headless/, sit side
# by side). Run as `cmake -DSRC=<src folder> -P include_direction.cmake`; every offending
# include is named, and the run fails when there is one.
# One entry per level, lowest first; the folders of a level are separated by spaces.
set(levels
    "common"
    "platform"
    "protocol firmware esp samba"
    "device server"
    "update"
    "sim"
    "session emulator"
    "app headless")

set(level 0)
foreach(group IN LISTS levels)
  separate_arguments(group_folders UNIX_COMMAND "${group}")
  foreach(folder IN LISTS group_folders)
    set(level_of_${folder} ${level})
  endforeach()
  math(EXPR level "${level} + 1")
endforeach()

if(NOT SRC)
  message(FATAL_ERROR "include_direction: SRC (the src folder) is not set")
endif()
file(GLOB folders LIST_DIRECTORIES true RELATIVE "${SRC}" "${SRC}/*")
set(faults "")
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY "${SRC}/${folder}")
    continue()
  endif()
  if(NOT DEFINED level_of_${folder})
    string(APPEND faults "\n  src/${folder}/ has no level in include_direction.cmake")
    continue()
  endif()
  file(GLOB_RECURSE files "${SRC}/${folder}/*.h" "${SRC}/${folder}/*.cpp" "${SRC}/${folder}/*.mm")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/.*$" "\\1" target "${line}")
      if(target STREQUAL folder OR NOT DEFINED level_of_${target})
        continue()
      endif()
      if(NOT level_of_${target} LESS level_of_${folder})
        file(RELATIVE_PATH rel "${SRC}" "${file}")
        string(STRIP "${line}" line)
        string(APPEND faults "\n  src/${rel}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "includes from a folder into one of its own level or above:${faults}")
endif()
