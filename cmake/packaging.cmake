# Installs the viewer as a desktop application and packages it as ostrel-gui_<version>_<arch>.deb.
# Included at the end of the top-level CMakeLists.txt, once the ostrel target exists.
include(GNUInstallDirs)

set(OSTREL_APP_ID dev.ostrel.Varnet)
set(OSTREL_APP_DATA ${CMAKE_CURRENT_LIST_DIR}/../gui/host/data)

install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# CPack's strip keeps the compiler's version notes; Debian's drops them too.
install(CODE "
  set(exe \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ostrel\")
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${exe}\"
    COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${OSTREL_APP_DATA}/${OSTREL_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32 128 256)
  install(FILES ${OSTREL_APP_DATA}/icons/varnet-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${OSTREL_APP_ID}.png)
endforeach()
install(FILES ${OSTREL_APP_DATA}/${OSTREL_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The manual page and the changelog go in as gzip -9n makes them (no name or time in the header,
# so a rebuild is byte-identical); the copyright file as it is.
set(OSTREL_DEB_DIR ${CMAKE_CURRENT_LIST_DIR}/deb)
set(OSTREL_DEB_OUT ${CMAKE_BINARY_DIR}/deb)
configure_file(${OSTREL_APP_DATA}/ostrel.1.in ${OSTREL_DEB_OUT}/ostrel.1 @ONLY)
find_program(OSTREL_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${OSTREL_DEB_OUT}/ostrel.1.gz ${OSTREL_DEB_OUT}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${OSTREL_DEB_DIR}/changelog ${OSTREL_DEB_OUT}/changelog
  COMMAND ${OSTREL_GZIP} -9nf ${OSTREL_DEB_OUT}/changelog
  COMMAND ${OSTREL_GZIP} -9nkf ${OSTREL_DEB_OUT}/ostrel.1
  DEPENDS ${OSTREL_DEB_OUT}/ostrel.1 ${OSTREL_DEB_DIR}/changelog
  VERBATIM)
add_custom_target(ostrel_docs ALL
  DEPENDS ${OSTREL_DEB_OUT}/ostrel.1.gz ${OSTREL_DEB_OUT}/changelog.gz)
install(FILES ${OSTREL_DEB_OUT}/ostrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${OSTREL_DEB_OUT}/changelog.gz ${OSTREL_DEB_DIR}/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ostrel-gui)

# The installed desktop entry and metainfo through desktop-file-validate and appstreamcli,
# where they are installed.
add_test(NAME desktop_data
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-desktop-data
          ${CMAKE_BINARY_DIR} ${OSTREL_APP_ID})
set_tests_properties(desktop_data PROPERTIES LABELS packaging SKIP_RETURN_CODE 77)

set(CPACK_PACKAGE_NAME ostrel-gui)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ostrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Varnet - Level II market depth viewer")
# Lines of at most 80 characters: CPack indents each one into the Description field.
set(CPACK_PACKAGE_DESCRIPTION [[
A small desktop viewer of one US stock's SMART-aggregated market depth, fed by
a TWS or IB Gateway connection over the TWS API socket protocol. One dark
window shows the book grouped into price levels with every venue's size, the
top of the book, four order-flow statistics and a time-and-sales tape of the
last 200 trade prints. It stores nothing and uses next to no CPU while the
market is quiet.]])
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
