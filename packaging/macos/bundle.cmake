# The macOS application bundle, "Orvane Updater.app" (preset macos, built on a Mac only).
#
#   Contents/MacOS/Orvane Updater        the program
#   Contents/Info.plist                  name, version, icon (Info.plist.in)
#   Contents/Resources/AppIcon.icns      the bundle's icon, made from the page's icon
#   Contents/Frameworks/                 the program's resources, where a packaged run looks:
#     index.html and the page's files    the page (ui/)
#     public/app-icon.png                the window and dialog icon
#     bin/darwin-arm64|darwin-x64/bossac the SAMD flasher, for each architecture of the bundle
#
# The firmware folder is not in the bundle: the program keeps it in the user's
# Library/Application Support/Orvane Updater/firmwares and makes it at start. The build tree's
# bundle is complete and runs as the packaged application; `cmake --install` copies it and lets
# macdeployqt put Qt's frameworks (WebEngine's helper process included) inside.
#
# Included by the top CMakeLists.txt: a target's build steps are declared in its own directory.

set(ORVANE_APP_NAME "Orvane Updater")

# The bundle's icon.
set(ORVANE_APP_ICNS "${CMAKE_BINARY_DIR}/AppIcon.icns")
add_custom_command(
  OUTPUT "${ORVANE_APP_ICNS}"
  COMMAND "${CMAKE_COMMAND}" "-DPNG=${CMAKE_SOURCE_DIR}/ui/public/app-icon.png"
          "-DICNS=${ORVANE_APP_ICNS}" -P "${CMAKE_CURRENT_LIST_DIR}/make_icns.cmake"
  DEPENDS "${CMAKE_SOURCE_DIR}/ui/public/app-icon.png" "${CMAKE_CURRENT_LIST_DIR}/make_icns.cmake"
  VERBATIM)
target_sources(orvane-updater PRIVATE "${ORVANE_APP_ICNS}")
set_source_files_properties("${ORVANE_APP_ICNS}" PROPERTIES MACOSX_PACKAGE_LOCATION Resources)

set_target_properties(orvane-updater PROPERTIES
  MACOSX_BUNDLE ON
  OUTPUT_NAME "${ORVANE_APP_NAME}"
  MACOSX_BUNDLE_INFO_PLIST "${CMAKE_CURRENT_LIST_DIR}/Info.plist.in"
  MACOSX_BUNDLE_BUNDLE_NAME "${ORVANE_APP_NAME}"
  MACOSX_BUNDLE_GUI_IDENTIFIER "example.orvane.updater"
  MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}"
  MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}"
  MACOSX_BUNDLE_COPYRIGHT "Orvane"
  MACOSX_BUNDLE_ICON_FILE "AppIcon")

# The architectures the bundle is built for, by the names of the program's flasher folders: the
# program picks the folder of the machine type it runs as.
if(CMAKE_OSX_ARCHITECTURES)
  set(archs ${CMAKE_OSX_ARCHITECTURES})
else()
  set(archs ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(ORVANE_BUNDLE_ARCH_DIRS "")
foreach(arch ${archs})
  if(arch MATCHES "^(arm64|aarch64)$")
    list(APPEND ORVANE_BUNDLE_ARCH_DIRS darwin-arm64)
  else()
    list(APPEND ORVANE_BUNDLE_ARCH_DIRS darwin-x64)
  endif()
endforeach()
list(REMOVE_DUPLICATES ORVANE_BUNDLE_ARCH_DIRS)

# The resources, copied into the bundle after each link of the program.
set(frameworks "$<TARGET_BUNDLE_CONTENT_DIR:orvane-updater>/Frameworks")
set(copy_flashers "")
foreach(dir ${ORVANE_BUNDLE_ARCH_DIRS})
  list(APPEND copy_flashers
       COMMAND "${CMAKE_COMMAND}" -E make_directory "${frameworks}/bin/${dir}"
       COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:bossac>" "${frameworks}/bin/${dir}/bossac")
endforeach()
add_custom_command(TARGET orvane-updater POST_BUILD
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${CMAKE_SOURCE_DIR}/ui" "${frameworks}"
  ${copy_flashers}
  VERBATIM)

# Install: the bundle; then macdeployqt puts Qt's frameworks and plug-ins in it and rewrites the
# flashers' Qt references too (they list serial ports through Qt); then the whole bundle is
# signed again, as rewriting the binaries broke their signatures ("-": ad hoc, for this machine;
# a distribution names its Developer ID in ORVANE_MACOS_SIGN_IDENTITY).
set(ORVANE_MACOS_SIGN_IDENTITY "-" CACHE STRING "codesign identity of the installed bundle")
install(TARGETS orvane-updater BUNDLE DESTINATION .)
find_program(ORVANE_MACDEPLOYQT macdeployqt HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}"
             REQUIRED)
set(app "\${CMAKE_INSTALL_PREFIX}/${ORVANE_APP_NAME}.app")
set(deploy_args "")
foreach(dir ${ORVANE_BUNDLE_ARCH_DIRS})
  string(APPEND deploy_args " \"-executable=${app}/Contents/Frameworks/bin/${dir}/bossac\"")
endforeach()
install(CODE "
  execute_process(COMMAND \"${ORVANE_MACDEPLOYQT}\" \"${app}\"${deploy_args} -always-overwrite
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND codesign --force --deep --sign \"${ORVANE_MACOS_SIGN_IDENTITY}\"
                          \"${app}\"
                  COMMAND_ERROR_IS_FATAL ANY)")
