# Installs the viewer as a desktop application and packages it as ostrel-gui_<version>_<arch>.deb.
# Included at the end of the top-level CMakeLists.txt, once the ostrel target exists.
include(GNUInstallDirs)

set(OSTREL_APP_ID dev.ostrel.Varnet)
set(OSTREL_APP_DATA ${CMAKE_CURRENT_LIST_DIR}/../gui/host/data)

install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${OSTREL_APP_DATA}/${OSTREL_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32 128 256)
  install(FILES ${OSTREL_APP_DATA}/icons/varnet-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${OSTREL_APP_ID}.png)
endforeach()

set(CPACK_PACKAGE_NAME ostrel-gui)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ostrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Varnet - Level II market depth viewer")
set(CPACK_PACKAGE_DESCRIPTION
  "A small desktop viewer of the SMART-aggregated market depth, top of book, order-flow\
 statistics and time and sales of one stock, fed by a TWS / IB Gateway connection.")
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
