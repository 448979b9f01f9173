# `cmake --install` lays out an installation under the prefix (by default the
# user's ~/.local):
#
#   lib/kestrove/                the installation the updater replaces whole:
#     bin/kestrove, bin/kestrove-linkd
#     share/kestrove/build.json  the build number updates are compared with
#     share/kestrove/Kestrove Help.pdf
#   bin/kestrove, bin/kestrove-linkd      links into lib/kestrove/bin
#   share/applications/kestrove.desktop   (handles kestrove:// addresses)
#   share/icons/hicolor/*/apps/kestrove.{png,svg}
#   share/metainfo/app.kestrove.Kestrove.metainfo.xml
#   share/doc/kestrove/guide.md
#
# The component "bundle" is lib/kestrove alone: CPack packs it into the update
# archive Kestrove.tar.gz.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Where `cmake --install` puts Kestrove" FORCE)
endif()

set(KESTROVE_BUILD "1" CACHE STRING "This build's number, which updates are compared with")
set(kestrove_bundle lib/kestrove)

# The build folder carries its number too, so a copy run from it knows it.
set(build_json "${PROJECT_BINARY_DIR}/share/kestrove/build.json")
file(CONFIGURE OUTPUT ${build_json} CONTENT "{\"build\": \"${KESTROVE_BUILD}\", \"version\": \"${PROJECT_VERSION}\"}\n")
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/update/version.json" CONTENT "{\"build\": \"${KESTROVE_BUILD}\"}\n")

# The icon at the sizes desktops ask for, drawn during the build.
add_executable(kestrove-icons ${PROJECT_SOURCE_DIR}/tools/icons/main.cpp)
target_link_libraries(kestrove-icons PRIVATE Qt6::Gui)
set(icons_dir "${PROJECT_BINARY_DIR}/icons")
add_custom_command(OUTPUT ${icons_dir}/256x256/kestrove.png
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen
    $<TARGET_FILE:kestrove-icons> ${icons_dir}
  DEPENDS kestrove-icons
  COMMENT "Drawing the application icon"
  VERBATIM)
add_custom_target(kestrove-icon-files ALL DEPENDS ${icons_dir}/256x256/kestrove.png)

configure_file(${PROJECT_SOURCE_DIR}/data/app.kestrove.Kestrove.metainfo.xml
  ${PROJECT_BINARY_DIR}/app.kestrove.Kestrove.metainfo.xml @ONLY)

install(TARGETS kestrove kestrove-linkd RUNTIME DESTINATION ${kestrove_bundle}/bin COMPONENT bundle)
install(FILES ${build_json} "${PROJECT_BINARY_DIR}/src/Kestrove Help.pdf"
  DESTINATION ${kestrove_bundle}/share/kestrove COMPONENT bundle)

install(CODE "set(KESTROVE_DESKTOP_TEMPLATE \"${PROJECT_SOURCE_DIR}/data/kestrove.desktop\")
  set(KESTROVE_BUNDLE ${kestrove_bundle})" COMPONENT desktop)
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallDesktopEntry.cmake COMPONENT desktop)

foreach(size 16 22 24 32 48 64 128 256 512)
  install(FILES ${icons_dir}/${size}x${size}/kestrove.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT desktop)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/data/kestrove.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT desktop)
install(FILES ${PROJECT_BINARY_DIR}/app.kestrove.Kestrove.metainfo.xml DESTINATION share/metainfo COMPONENT desktop)
install(FILES ${PROJECT_SOURCE_DIR}/docs/guide.md DESTINATION share/doc/kestrove COMPONENT desktop)

# The update archive: the bundle as a tar.gz, paths relative to the prefix.
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME Kestrove)
set(CPACK_PACKAGE_FILE_NAME Kestrove)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/update")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL bundle)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
include(CPack)
