# What `cmake --install` puts where, and the Debian package CPack builds from it (Linux).
include(GNUInstallDirs)

install(TARGETS imgsync imgdb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The sqlite3 shell extension: `.load /usr/lib/imgsync/libimgcodec` (a folder of its own: it
# is loaded by path, never linked).
install(TARGETS imgcodec LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/imgsync)
# imgsync's progress window, loaded by the program from bin/../lib/imgsync only when a display
# may be reachable (src/CMakeLists.txt computes that path from the same variables).
install(TARGETS imgsync_ui_qt LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/imgsync)

# Man pages, with the version and the extension's folder filled in, compressed as Debian
# wants them (gzip -9n: no name or time inside, so the same page gives the same bytes).
set(IMGSYNC_EXTENSION_DIR /usr/${CMAKE_INSTALL_LIBDIR}/imgsync)
find_program(IMGSYNC_GZIP gzip REQUIRED)
function(imgsync_install_gzipped source output destination)
  execute_process(COMMAND ${IMGSYNC_GZIP} -9nc ${source} OUTPUT_FILE ${output}
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
  install(FILES ${output} DESTINATION ${destination})
endfunction()
foreach(_page imgsync.1 imgdb.1)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${_page} ${CMAKE_BINARY_DIR}/man/${_page} @ONLY)
  imgsync_install_gzipped(${CMAKE_BINARY_DIR}/man/${_page} ${CMAKE_BINARY_DIR}/man/${_page}.gz
                          ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/imgdb.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME imgdb)
# The user's documents; docs/DEVELOPERS.md (building, testing, fault figures) stays in the
# source tree.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian's copyright file (machine-readable form) and the changelog of a native package.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
               ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
imgsync_install_gzipped(${CMAKE_BINARY_DIR}/debian/changelog
                        ${CMAKE_BINARY_DIR}/debian/changelog.gz ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME imgsync)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${IMGSYNC_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${IMGSYNC_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${IMGSYNC_SUMMARY}")
# The long description (CPack puts the summary above it).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "imgsync SOURCE DEST copies every image of a source image database that is
missing in the destination, or newer than the destination's copy, after
adding the last-edit column to a destination that an older version wrote.
Both are single-file SQLite databases whose every page is encrypted. It shows
a small progress window on a desktop and prints its progress on a console.
.
imgdb reads and maintains such databases from scripts (info, verify, list,
export, import, diff, rekey, sync); the sqlite3 shell opens them through the
loadable extension libimgcodec.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are Debian's packages of the libraries the programs are linked with, as
# dpkg-shlibdeps finds them; the shell extension needs no library of its own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS sqlite3)
set(CPACK_STRIP_FILES ON)
include(CPack)
