// The few POSIX calls that tests written on Linux use, for the Windows test build. Every
// test program there includes this first (compiler option -include). The POSIX
// permission mode has no Windows meaning and is dropped.
#ifndef IMGSYNC_TESTS_WIN32_SUPPORT_POSIX_COMPAT_H_
#define IMGSYNC_TESTS_WIN32_SUPPORT_POSIX_COMPAT_H_

#ifdef __cplusplus
#include <direct.h>
#include <io.h>

inline int mkdir(const char* path, int /*mode*/) { return ::_mkdir(path); }
#endif

#endif  // IMGSYNC_TESTS_WIN32_SUPPORT_POSIX_COMPAT_H_
