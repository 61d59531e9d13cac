/*
 * Builds a Status for a failed Win32 call from the system's message text for its error code,
 * falling back to "error <code>" when no text comes back.
 */
#include "platform/status.h"
#include "platform/win32/windows_api.h"

namespace imgsync::platform {

Status Win32Error(const std::string& call, unsigned long error_code) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error_code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // The system allocates the buffer and LocalFree releases it once copied; a zero length leaves
  // the message empty.
  std::string message = length > 0 ? std::string(text, length) : std::string();
  if (text != nullptr) ::LocalFree(text);
  // The system's text ends in a line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "error " + std::to_string(error_code);
  return Status(call, static_cast<int>(error_code), message);
}

}  // namespace imgsync::platform
