// platform/terminal.h's UseParentConsole: imgsync.exe is a desktop (GUI-subsystem) program,
// which Windows starts without a console; one started from a console still writes there.
// clang-format off
#include "platform/win32/windows_api.h"  // before the C run-time's io.h
// clang-format on
#include <io.h>

#include <cstdio>

#include "platform/terminal.h"

namespace imgsync::platform {
namespace {

// A standard handle that the starter set: a file, a pipe, or a device (NUL, a console). A
// desktop program started without one has a null handle, or a value copied from a console
// parent that means nothing in this process, which the system does not know.
bool IsSet(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

// Points the stream, descriptor fd under it and the system's standard handle at the
// console's output, so that stdio, a write to fd, isatty(fd) and GetStdHandle agree.
void ToConsoleOutput(std::FILE* stream, int fd, DWORD which) {
  if (std::freopen("CONOUT$", "w", stream) == nullptr) return;
  if (_fileno(stream) != fd && _dup2(_fileno(stream), fd) != 0) return;
  ::SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

}  // namespace

void UseParentConsole() {
  const bool out_set = IsSet(STD_OUTPUT_HANDLE);
  const bool err_set = IsSet(STD_ERROR_HANDLE);
  if (out_set && err_set) return;  // both redirected (or a console given): nothing to attach
  // Started by the shell, a double click or another desktop program there is no parent
  // console, and nothing to write to either. Already attached (Wine gives a desktop program
  // its parent's console from the start) is as good as attached now.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!out_set) ToConsoleOutput(stdout, 1, STD_OUTPUT_HANDLE);
  if (!err_set) {
    ToConsoleOutput(stderr, 2, STD_ERROR_HANDLE);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
  }
}

}  // namespace imgsync::platform
