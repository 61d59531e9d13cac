# What `cmake --install` puts where, and the Debian package CPack builds from it (Linux).
include(GNUInstallDirs)

install(TARGETS imgsync imgdb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The sqlite3 shell extension: `.load /usr/lib/imgsync/libimgcodec` (a folder of its own: it
# is loaded by path, never linked).
install(TARGETS imgcodec LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/imgsync)
# imgsync's progress window, loaded by the program from bin/../lib/imgsync only when a display
# may be reachable (src/CMakeLists.txt computes that path from the same variables).
install(TARGETS imgsync_ui_qt LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/imgsync)

# Man pages, with the version and the extension's folder filled in.
set(IMGSYNC_EXTENSION_DIR /usr/${CMAKE_INSTALL_LIBDIR}/imgsync)
foreach(_page imgsync.1 imgdb.1)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${_page} ${CMAKE_BINARY_DIR}/man/${_page} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/imgdb.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME imgdb)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/architecture.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME imgsync)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "imgsync maintainers <imgsync@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "brings an encrypted image database up to date from another")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The dependencies are Debian's packages of the libraries the programs are linked with, as
# dpkg-shlibdeps finds them; the shell extension needs no library of its own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS sqlite3)
set(CPACK_STRIP_FILES ON)
include(CPack)
