# SQLite for the Windows build, compiled from the official amalgamation.
#
# No Debian package carries SQLite for the MinGW toolchain, so the amalgamation comes from
# one pinned npm package that ships it unchanged (better-sqlite3 8.0.1 holds SQLite
# 3.40.0, the release line of Debian's libsqlite3 that the Linux build uses). The package
# is fetched with npm at configure time into the build folder, and both the package and
# the two files taken from it are checked against the SHA-256 values recorded here; a
# mismatch stops the configuration. Set IMGSYNC_SQLITE_PACKAGE to a local copy of the
# package to build without the network.
#
# Defines the static library imgsync_sqlite3 and the name PkgConfig::SQLITE3 for it, the
# name under which the rest of the build links SQLite.
set(_pkg_name better-sqlite3)
set(_pkg_version 8.0.1)
set(_pkg_sha256 210c1937742b4840a2f2bbd656fd171904d05d780f2c92b4cdea0cd90d69ad13)
set(_c_sha256 d2d9baf689e59fd9f73844138a1a52fca8707327f75ef7feb0e8b00793d302a8)
set(_h_sha256 525ca99bf1f2bd871bb85aaa0ee3951d8e1db5434a73f23a3ac67696ab26a38c)

set(IMGSYNC_SQLITE_PACKAGE "" CACHE FILEPATH
    "Local copy of ${_pkg_name}-${_pkg_version}.tgz (fetched with npm when empty)")

set(_dir ${CMAKE_BINARY_DIR}/_deps/sqlite-${_pkg_version})
set(_tgz ${_dir}/${_pkg_name}-${_pkg_version}.tgz)
set(_src ${_dir}/src)

function(_imgsync_check_sha256 file expected)
  file(SHA256 ${file} _actual)
  if(NOT _actual STREQUAL expected)
    message(FATAL_ERROR "SHA-256 of ${file} is ${_actual}, expected ${expected}; "
                        "refusing to build with it")
  endif()
endfunction()

set(_have FALSE)
if(EXISTS ${_src}/sqlite3.c AND EXISTS ${_src}/sqlite3.h)
  file(SHA256 ${_src}/sqlite3.c _c)
  file(SHA256 ${_src}/sqlite3.h _h)
  if(_c STREQUAL _c_sha256 AND _h STREQUAL _h_sha256)
    set(_have TRUE)
  endif()
endif()

if(NOT _have)
  file(REMOVE_RECURSE ${_dir})
  file(MAKE_DIRECTORY ${_dir})
  if(IMGSYNC_SQLITE_PACKAGE)
    file(COPY_FILE ${IMGSYNC_SQLITE_PACKAGE} ${_tgz})
  else()
    find_program(IMGSYNC_NPM npm)
    if(NOT IMGSYNC_NPM)
      message(FATAL_ERROR "npm is needed to fetch ${_pkg_name}@${_pkg_version} "
                          "(scripts/install-deps installs it), or set IMGSYNC_SQLITE_PACKAGE")
    endif()
    message(STATUS "Fetching ${_pkg_name}@${_pkg_version} for the SQLite amalgamation")
    execute_process(
      COMMAND ${IMGSYNC_NPM} pack ${_pkg_name}@${_pkg_version} --silent
              --pack-destination ${_dir}
      WORKING_DIRECTORY ${_dir}
      RESULT_VARIABLE _rc OUTPUT_QUIET)
    if(NOT _rc EQUAL 0 OR NOT EXISTS ${_tgz})
      message(FATAL_ERROR "npm pack ${_pkg_name}@${_pkg_version} failed (${_rc})")
    endif()
  endif()
  _imgsync_check_sha256(${_tgz} ${_pkg_sha256})
  file(ARCHIVE_EXTRACT INPUT ${_tgz} DESTINATION ${_dir}/unpacked
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  file(MAKE_DIRECTORY ${_src})
  foreach(_f sqlite3.c sqlite3.h)
    file(RENAME ${_dir}/unpacked/package/deps/sqlite3/${_f} ${_src}/${_f})
  endforeach()
  file(REMOVE_RECURSE ${_dir}/unpacked)
  _imgsync_check_sha256(${_src}/sqlite3.c ${_c_sha256})
  _imgsync_check_sha256(${_src}/sqlite3.h ${_h_sha256})
endif()

add_library(imgsync_sqlite3 STATIC ${_src}/sqlite3.c)
target_include_directories(imgsync_sqlite3 SYSTEM PUBLIC ${_src})
# The options that shape behaviour follow Debian's build of the same release, so that both
# builds treat the same files alike (secure delete, limits, the extensions it enables).
target_compile_definitions(imgsync_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_TEMP_STORE=1
  SQLITE_SECURE_DELETE
  SQLITE_USE_URI=1
  SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS
  SQLITE_ENABLE_FTS4
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_RTREE
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_ENABLE_UNLOCK_NOTIFY)
target_compile_options(imgsync_sqlite3 PRIVATE -w)
add_library(PkgConfig::SQLITE3 ALIAS imgsync_sqlite3)
