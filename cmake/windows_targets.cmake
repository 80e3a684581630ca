# The Windows executables' manifest, the command-line executable and the zip package. Included
# by the top CMakeLists.txt once the libraries and the flashers are declared.

# Every Windows executable carries cmake/orvane.manifest: UTF-8 arguments and file names,
# common controls 6 for the task dialogs, Windows 10 behaviour.
enable_language(RC)
set(ORVANE_WIN_RESOURCES "${CMAKE_SOURCE_DIR}/cmake/orvane.rc")
foreach(exe bossac orvane-espflash orvane-updater)
  if(TARGET ${exe})
    target_sources(${exe} PRIVATE "${ORVANE_WIN_RESOURCES}")
    if(MSVC)
      target_link_options(${exe} PRIVATE /MANIFEST:NO)  # ours is the only one
    endif()
  endif()
endforeach()

# The command line's executable without the window (MinGW: Qt WebEngine does not build with it):
# the entry src/main.cpp without the window, on the same core. With Visual Studio and Qt
# (ORVANE_BUILD_APP) the top CMakeLists.txt builds the whole application instead.
if(NOT TARGET orvane-updater)
  add_executable(orvane-updater "${CMAKE_SOURCE_DIR}/src/main.cpp"
                                "${ORVANE_WIN_RESOURCES}")
  target_link_libraries(orvane-updater PRIVATE orvane_headless)
  add_dependencies(orvane-updater bossac)  # a run of the command line needs its flasher
endif()

# The zip package (cpack -G ZIP in the build folder): the executables, the page, the flasher
# under bin/win32-x64 and the Windows passthrough image, laid out as the packaged application
# looks for them (its resources beside the executable).
install(TARGETS orvane-updater orvane-espflash RUNTIME DESTINATION .)
install(TARGETS bossac RUNTIME DESTINATION "bin/${ORVANE_ARCH_DIR}")
install(DIRECTORY "${CMAKE_SOURCE_DIR}/ui/" DESTINATION .)
install(FILES "${CMAKE_SOURCE_DIR}/firmwares/passthroughESP32-115200-win.bin" DESTINATION firmwares)
if(MSVC AND TARGET orvane-updater)
  # The Qt libraries, plugins and the web engine's process beside the application.
  find_program(ORVANE_WINDEPLOYQT windeployqt HINTS "${Qt6_DIR}/../../../bin" REQUIRED)
  install(CODE "execute_process(COMMAND \"${ORVANE_WINDEPLOYQT}\" --release --no-translations
                                        --dir \"\${CMAKE_INSTALL_PREFIX}\"
                                        \"\${CMAKE_INSTALL_PREFIX}/orvane-updater.exe\"
                                COMMAND_ERROR_IS_FATAL ANY)")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME orvane-updater)
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for VKT-N devices over USB")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
