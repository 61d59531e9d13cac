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
