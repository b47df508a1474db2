# Installs the viewer as a desktop application and packages it as ostrel-gui_<version>_<arch>.deb.
# Included at the end of the top-level CMakeLists.txt, once the ostrel target exists.
include(GNUInstallDirs)

set(OSTREL_APP_DATA ${CMAKE_CURRENT_LIST_DIR}/../gui/host/data)

# The simulator and its launcher go in too: the desktop entry's demo runs them.
install(TARGETS ostrel ostrel-simgw RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/demo/ostrel-demo DESTINATION ${CMAKE_INSTALL_BINDIR})
# CPack's strip keeps the compiler's version notes; Debian's drops them too.
foreach(exe ostrel ostrel-simgw)
  install(CODE "
    set(exe \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${exe}\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${exe}\"
      COMMAND_ERROR_IS_FATAL ANY)")
endforeach()
install(FILES ${OSTREL_APP_DATA}/${OSTREL_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The icons the resource manifest lists, each at its size.
file(STRINGS ${OSTREL_APP_DATA}/ostrel.gresource.xml OSTREL_ICON_LINES REGEX "varnet-[0-9]+\\.png")
set(OSTREL_ICON_SIZES "")
foreach(line ${OSTREL_ICON_LINES})
  string(REGEX REPLACE ".*varnet-([0-9]+)\\.png.*" "\\1" size "${line}")
  list(APPEND OSTREL_ICON_SIZES ${size})
endforeach()
foreach(size ${OSTREL_ICON_SIZES})
  install(FILES ${OSTREL_APP_DATA}/icons/varnet-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${OSTREL_APP_ID}.png)
endforeach()
install(FILES ${OSTREL_APP_DATA}/${OSTREL_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The manual pages and the changelog go in as gzip -9n makes them (no name or time in the header,
# so a rebuild is byte-identical); the copyright file as it is.
set(OSTREL_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/deb)
set(OSTREL_DEB_OUT ${CMAKE_BINARY_DIR}/deb)
set(OSTREL_MAN_PAGES
  ${OSTREL_APP_DATA}/ostrel.1.in
  ${PROJECT_SOURCE_DIR}/tools/simgw/ostrel-simgw.1.in
  ${PROJECT_SOURCE_DIR}/tools/demo/ostrel-demo.1.in)
find_program(OSTREL_GZIP gzip REQUIRED)
set(OSTREL_DOCS ${OSTREL_DEB_OUT}/changelog.gz)
add_custom_command(
  OUTPUT ${OSTREL_DEB_OUT}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${OSTREL_DEB_DIR}/changelog ${OSTREL_DEB_OUT}/changelog
  COMMAND ${OSTREL_GZIP} -9nf ${OSTREL_DEB_OUT}/changelog
  DEPENDS ${OSTREL_DEB_DIR}/changelog
  VERBATIM)
foreach(page ${OSTREL_MAN_PAGES})
  get_filename_component(name ${page} NAME_WLE)
  configure_file(${page} ${OSTREL_DEB_OUT}/${name} @ONLY)
  add_custom_command(
    OUTPUT ${OSTREL_DEB_OUT}/${name}.gz
    COMMAND ${OSTREL_GZIP} -9nkf ${OSTREL_DEB_OUT}/${name}
    DEPENDS ${OSTREL_DEB_OUT}/${name}
    VERBATIM)
  list(APPEND OSTREL_DOCS ${OSTREL_DEB_OUT}/${name}.gz)
  install(FILES ${OSTREL_DEB_OUT}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(ostrel_docs ALL DEPENDS ${OSTREL_DOCS})
install(FILES ${OSTREL_DEB_OUT}/changelog.gz ${OSTREL_DEB_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ostrel-gui)

if(BUILD_TESTING)
  # The installed desktop entry: its actions' command lines, and the entry and the metainfo
  # through desktop-file-validate and appstreamcli where they are installed.
  add_test(NAME desktop_data
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-desktop-data
            ${CMAKE_BINARY_DIR} ${OSTREL_APP_ID})
  set_tests_properties(desktop_data PROPERTIES LABELS packaging)
  # The demo's --help prints its usage and starts nothing: with no program on the PATH, anything
  # it tried to start would fail.
  add_test(NAME demo_help
    COMMAND bash -c [=[for help in --help -h "AAPL --depth 3 --help"; do
        out=$(PATH=/nonexistent /bin/bash "$0" $help 2>&1) || exit 1
        [[ $out == "Usage: ostrel-demo [SYMBOL] [VIEWER-OPTION...]"* ]] || { echo "$out"; exit 1; }
      done]=] ${PROJECT_SOURCE_DIR}/tools/demo/ostrel-demo)
  set_tests_properties(demo_help PROPERTIES LABELS unit)
  # The .deb unpacked into a scratch root, its demo action run from there in the real window.
  add_test(NAME e2e_installed_demo
    COMMAND ${OSTREL_XVFB_RUN}
            node --test --test-reporter=spec
            ${PROJECT_SOURCE_DIR}/gui/host/tests/e2e/installed_demo_e2e_test.mjs)
  set_tests_properties(e2e_installed_demo PROPERTIES
    LABELS "packaging;e2e"
    TIMEOUT 300
    RUN_SERIAL TRUE
    ENVIRONMENT "OSTREL_CPACK_CONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake;OSTREL_APP_ID=${OSTREL_APP_ID};OSTREL_E2E_OUT=${CMAKE_BINARY_DIR}/gui/host/shell/e2e")
endif()

set(CPACK_PACKAGE_NAME ostrel-gui)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ostrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${OSTREL_PRODUCT_NAME} - Level II market depth viewer")
# Lines of at most 80 characters: CPack indents each one into the Description field.
set(CPACK_PACKAGE_DESCRIPTION [[
A small desktop viewer of one US stock's SMART-aggregated market depth, fed by
a TWS or IB Gateway connection over the TWS API socket protocol. One dark
window shows the book grouped into price levels with every venue's size, the
top of the book, four order-flow statistics and a time-and-sales tape of the
last 200 trade prints. It stores nothing and uses next to no CPU while the
market is quiet. A simulated gateway, ostrel-simgw, comes with it: ostrel-demo
and the desktop entry's demo action show the viewer on a made-up market.]])
set(CPACK_PACKAGE_CONTACT "ostrel maintainers <maintainers@ostrel.invalid>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ostrel)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the runtime dependencies off the executable, with Debian 12's names and
# minimum versions: libgtk-3-0, libwebkit2gtk-4.1-0, libjavascriptcoregtk-4.1-0, libsoup-3.0-0,
# libspdlog1.10-fmt9 (provided by libspdlog1.10), libfmt9, glib, libstdc++6, libc6.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_GENERATOR DEB)
include(CPack)
