# What the Windows build uses in place of the Debian packages of the Linux build:
# SQLite from the pinned amalgamation, no Qt (the UI is plain Win32, src/platform/win32),
# no OpenSSL (the tests that compare with it are built on Linux only).
include(${CMAKE_CURRENT_LIST_DIR}/sqlite-amalgamation.cmake)

# Listing a test program's cases means running it under Wine; do that when ctest runs,
# not on every build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# The program's own string literals are 8-bit text in the system's ANSI code page, as the
# Win32 "A" calls and the text conversions of the platform layer expect; the Portuguese
# texts need Windows-1252 (the sources themselves are UTF-8).
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fexec-charset=CP1252>)

# The C run-time's reentrant time calls under their POSIX names (localtime_r, gmtime_r),
# which portable code outside the platform layer uses.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)

# sqlite3ext.h, for the codec built as a loadable extension (tools/imgdb): the header of the
# same pinned package, beside no library. It includes "sqlite3.h", which its users find in
# the amalgamation's folder.
set(_ext_sha256 9caf6631f26c5464e90ade7ba54397febeea2c8bbc7c23fa8a890753bf55ea2a)
set(IMGSYNC_SQLITE_EXT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/_deps/sqlite3ext)
set(_ext ${IMGSYNC_SQLITE_EXT_INCLUDE_DIR}/sqlite3ext.h)
set(_ext_ok FALSE)
if(EXISTS ${_ext})
  file(SHA256 ${_ext} _actual)
  if(_actual STREQUAL _ext_sha256)
    set(_ext_ok TRUE)
  endif()
endif()
if(NOT _ext_ok)
  # The package that sqlite-amalgamation.cmake fetched and checked; checked once more, since
  # it may have been replaced after that.
  if(NOT EXISTS ${_tgz})
    message(FATAL_ERROR "${_tgz} is missing: remove ${_dir} and configure again")
  endif()
  _imgsync_check_sha256(${_tgz} ${_pkg_sha256})
  file(REMOVE_RECURSE ${IMGSYNC_SQLITE_EXT_INCLUDE_DIR})
  file(ARCHIVE_EXTRACT INPUT ${_tgz} DESTINATION ${IMGSYNC_SQLITE_EXT_INCLUDE_DIR}/unpacked
       PATTERNS package/deps/sqlite3/sqlite3ext.h)
  file(RENAME ${IMGSYNC_SQLITE_EXT_INCLUDE_DIR}/unpacked/package/deps/sqlite3/sqlite3ext.h ${_ext})
  file(REMOVE_RECURSE ${IMGSYNC_SQLITE_EXT_INCLUDE_DIR}/unpacked)
  _imgsync_check_sha256(${_ext} ${_ext_sha256})
endif()
