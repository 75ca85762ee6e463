# Where the packages put things (scripts/package installs into a staging root
# with `cmake --install build --prefix ROOT/usr`):
#   lib/reelvane/reelvane                     the program: the command line, which
#                                             starts the window program for the
#                                             window (ffmpeg, ffprobe and
#                                             install-receipt.json are added by
#                                             the packaging step beside it)
#   lib/reelvane/reelvane-window              the window program
#   lib/reelvane/legal/                       the notices, as embedded
#   lib/reelvane/reelvane-deb-installer       the privileged step of a .deb update
#   share/polkit-1/actions/io.reelvane.update.policy   its authorisation prompt
#   share/applications/reelvane.desktop       the menu entry
#   share/icons/hicolor/NxN/apps/reelvane.png every hicolor size, from the one 1024x1024 source
# bin/reelvane, the link to the program, is made by the packaging step, since
# the portable archive has no bin/.

# The hicolor sizes, scaled from the one source by FFmpeg (bit-exact output,
# so the packages stay reproducible).
# The fixed sizes of the hicolor theme's apps folders (its index.theme), where
# menus look; a size the theme does not list would never be found.
set(REELVANE_ICON_SIZES 16 22 24 32 36 48 64 72 96 128 192 256 512)
set(RV_ICON_DIR ${CMAKE_BINARY_DIR}/icons/hicolor)
set(RV_ICON_OUTPUTS "")
find_program(FFMPEG_FOR_ICONS ffmpeg REQUIRED)
foreach(size IN LISTS REELVANE_ICON_SIZES)
  set(out ${RV_ICON_DIR}/${size}x${size}/apps/reelvane.png)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${RV_ICON_DIR}/${size}x${size}/apps
    COMMAND ${FFMPEG_FOR_ICONS} -nostdin -hide_banner -loglevel error -y -i ${REELVANE_ICON}
            -vf scale=${size}:${size}:flags=lanczos,format=rgba -frames:v 1
            -fflags +bitexact -flags:v +bitexact -c:v png ${out}
    DEPENDS ${REELVANE_ICON}
    VERBATIM)
  list(APPEND RV_ICON_OUTPUTS ${out})
  install(FILES ${out} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(reelvane-icons ALL DEPENDS ${RV_ICON_OUTPUTS})

install(TARGETS reelvane reelvane-window RUNTIME DESTINATION lib/reelvane)
install(TARGETS reelvane-deb-installer RUNTIME DESTINATION lib/reelvane)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/io.reelvane.update.policy DESTINATION share/polkit-1/actions)
install(DIRECTORY ${CMAKE_BINARY_DIR}/frontend/legal/ DESTINATION lib/reelvane/legal)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/reelvane.desktop DESTINATION share/applications)
