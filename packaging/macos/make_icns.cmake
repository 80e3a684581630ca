# Makes the bundle's icon AppIcon.icns from the page's PNG icon with the system's own tools (sips
# scales, iconutil packs), both part of every macOS.
#   cmake -DPNG=<app-icon.png> -DICNS=<AppIcon.icns> -P make_icns.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(out_dir "${ICNS}" DIRECTORY)
set(iconset "${out_dir}/AppIcon.iconset")
file(REMOVE_RECURSE "${iconset}")
file(MAKE_DIRECTORY "${iconset}")
# The sizes an icon set holds, each also at twice the resolution ("@2x").
foreach(size 16 32 128 256 512)
  math(EXPR double "${size} * 2")
  foreach(pair "${size};icon_${size}x${size}.png" "${double};icon_${size}x${size}@2x.png")
    list(GET pair 0 pixels)
    list(GET pair 1 name)
    execute_process(COMMAND sips -z ${pixels} ${pixels} "${PNG}" --out "${iconset}/${name}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()
execute_process(COMMAND iconutil -c icns "${iconset}" -o "${ICNS}" COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${iconset}")
