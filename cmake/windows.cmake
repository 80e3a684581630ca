# The Windows build: with mingw-w64 here (cmake/mingw-w64-x86_64.cmake, preset `windows`: the
# core, the command line, the two flashers and the tests, run under Wine), or with Visual Studio
# and Qt on Windows for the window. Included by the top CMakeLists.txt in place of the Linux
# dependencies.

# Header-only libraries from Debian's packages, seen by the cross compiler through a folder of
# their own: the host's /usr/include as a whole would bring the host's C library headers along.
if(MSVC)
  find_package(nlohmann_json REQUIRED)
  find_package(CLI11 REQUIRED)
  find_package(ZLIB REQUIRED)
else()
  set(ORVANE_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
  foreach(dir nlohmann CLI)
    if(NOT EXISTS "/usr/include/${dir}")
      message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
    endif()
    if(NOT EXISTS "${ORVANE_HOST_HEADERS}/${dir}")
      file(MAKE_DIRECTORY "${ORVANE_HOST_HEADERS}")
      file(CREATE_LINK "/usr/include/${dir}" "${ORVANE_HOST_HEADERS}/${dir}" SYMBOLIC)
    endif()
  endforeach()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES "${ORVANE_HOST_HEADERS}")
  # zlib from libz-mingw-w64-dev, linked in.
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
endif()
# CLI11 takes "/x" for an option on Windows by default: a port path such as /dev/ttyACM0 or a
# folder such as /tmp/fw would then be refused. Every parser of the program turns it off.

# Windows version 10 interfaces (SetupAPI device properties, DPI contexts, WinHTTP).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
                        UNICODE _UNICODE)
if(NOT MSVC)
  # GCC's "%zu" checks take MinGW's own printf, which knows them.
  add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
  # Precompiled headers and unity builds keep the cross build within the CI's time; -O1 gives
  # most of the speed of -O2 for much less compile time.
  set(CMAKE_CXX_FLAGS_RELEASE "-O1 -DNDEBUG" CACHE STRING "" FORCE)
endif()

# The serial port listing (SetupAPI), the crash trace's stack (DbgHelp), the process list's
# owner checks and the dialogs; the DPI, DWM and task dialog entries are looked up at run time,
# as older systems lack them.
set(ORVANE_PLATFORM_SYSTEM_LIBS setupapi dbghelp advapi32 user32 ole32 shell32 uuid)

# Libraries of the Linux build that have no Windows form: a target that uses one is left out of
# the Windows build (its tests too) until it no longer does.
foreach(missing OpenSSL::Crypto OpenSSL::SSL CURL::libcurl PkgConfig::LIBZIP)
  add_library(${missing} INTERFACE IMPORTED)
  set_target_properties(${missing} PROPERTIES ORVANE_NOT_ON_WINDOWS ON)
endforeach()

# Whether `target` and everything it links can be built for Windows.
function(orvane_windows_buildable out target)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(NOT TARGET ${t})
      if(t MATCHES "^orvane|::")
        set(${out} OFF PARENT_SCOPE)  # a library of the Linux build only
        return()
      endif()
      continue()  # a system library (setupapi, ...)
    endif()
    get_target_property(alias ${t} ALIASED_TARGET)
    if(alias)
      list(APPEND todo ${alias})
      continue()
    endif()
    get_target_property(not_here ${t} ORVANE_NOT_ON_WINDOWS)
    if(not_here)
      set(${out} OFF PARENT_SCOPE)
      return()
    endif()
    get_target_property(type ${t} TYPE)
    set(props INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND props LINK_LIBRARIES)
    endif()
    foreach(p ${props})
      get_target_property(links ${t} ${p})
      if(links)
        foreach(l ${links})
          if(NOT l MATCHES "^\\$<")
            list(APPEND todo ${l})
          endif()
        endforeach()
      endif()
    endforeach()
  endwhile()
  set(${out} ON PARENT_SCOPE)
endfunction()

# Once every target is declared: the ones that cannot be built for Windows leave the default
# build.
function(orvane_windows_prune)
  get_property(targets DIRECTORY "${CMAKE_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
  set(left "")
  foreach(t ${targets})
    orvane_windows_buildable(ok ${t})
    if(NOT ok)
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
      list(APPEND left ${t})
    endif()
  endforeach()
  if(left)
    list(JOIN left " " left_text)
    message(STATUS "Not in the Windows build yet (they need a library it lacks): ${left_text}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL orvane_windows_prune)
