# GoogleTest for the Windows test programs, built from the sources that Debian's
# googletest package installs (its prebuilt libraries are for Linux only).
set(IMGSYNC_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
if(NOT EXISTS ${IMGSYNC_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${IMGSYNC_GOOGLETEST_SOURCE} "
                      "(Debian package googletest; scripts/install-deps installs it)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${IMGSYNC_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/_deps/googletest
                 EXCLUDE_FROM_ALL SYSTEM)
foreach(_t gtest gtest_main gmock gmock_main)
  target_compile_options(${_t} PRIVATE -w)
  if(NOT TARGET GTest::${_t})
    add_library(GTest::${_t} ALIAS ${_t})
  endif()
endforeach()
include(GoogleTest)
