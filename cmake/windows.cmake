# The Windows build: with mingw-w64 here (cmake/mingw-w64-x86_64.cmake, preset `windows`: the
# core, the command line, the two flashers and the tests, run under Wine), or with Visual Studio
# and Qt on Windows for the window. Included by the top CMakeLists.txt in place of the Linux
# dependencies.

# Header-only libraries from Debian's packages, seen by the cross compiler through a folder of
# their own: the host's /usr/include as a whole would bring the host's C library headers along.
if(MSVC)
  find_package(nlohmann_json REQUIRED)
  find_package(CLI11 REQUIRED)
  link_libraries(CLI11::CLI11)
  find_package(ZLIB REQUIRED)
  if(ORVANE_BUILD_APP)
    find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets WebEngineWidgets WebChannel)
  endif()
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
# owner checks, the dialogs, the digests (CNG) and the HTTP client (WinHTTP, with CryptoAPI for
# the extra certificate authorities); the DPI, DWM and task dialog entries are looked up at run
# time, as older systems lack them.
set(ORVANE_PLATFORM_SYSTEM_LIBS setupapi dbghelp advapi32 user32 ole32 shell32 uuid bcrypt
                                winhttp crypt32 ws2_32)
