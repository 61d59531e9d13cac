// The one way platform/win32 includes the Windows headers. The ANSI ("A") entry points
// are used throughout: the program's texts and paths are 8-bit strings in the system's
// ANSI code page. The macros that would rename our own members (Env::CreateProcess,
// Presenter::MessageBox) are removed; call the "A" functions by their full names.
#ifndef IMGSYNC_PLATFORM_WIN32_WINDOWS_API_H_
#define IMGSYNC_PLATFORM_WIN32_WINDOWS_API_H_

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#undef UNICODE
#undef _UNICODE

#include <windows.h>

#undef CreateProcess
#undef MessageBox
#undef CreateWindow
#undef GetMessage
#undef ERROR

#include <memory>
#include <type_traits>

namespace imgsync::platform::win32 {

// Owns a kernel handle (file, process, thread, snapshot); closes it when it goes away.
struct HandleCloser {
  void operator()(HANDLE h) const noexcept {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// A handle from a call that reports failure as INVALID_HANDLE_VALUE or null alike.
inline UniqueHandle MakeHandle(HANDLE h) {
  return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace imgsync::platform::win32

#endif  // IMGSYNC_PLATFORM_WIN32_WINDOWS_API_H_
