// The outcome of an operating-system call: success, or the system's own error code (errno on
// POSIX, GetLastError() on Windows) with the call that failed and the system's text for it,
// so that a caller can say why something failed and not only that it did.
#ifndef IMGSYNC_PLATFORM_STATUS_H_
#define IMGSYNC_PLATFORM_STATUS_H_

#include <string>
#include <utility>

namespace imgsync::platform {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  // A failure: call names what failed (for example "open"), code is the system's error code
  // (0 when the refusal is the program's own, as for a read-only file it will not replace),
  // text the system's words for it.
  Status(std::string call, int code, std::string text)
      : failed_(true), call_(std::move(call)), code_(code), text_(std::move(text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& call() const { return call_; }
  int code() const { return code_; }
  // The system's words for the error, "" on success.
  const std::string& text() const { return text_; }
  // "call: text", or "" on success.
  std::string ToString() const { return failed_ ? call_ + ": " + text_ : std::string(); }

 private:
  bool failed_ = false;
  std::string call_;
  int code_ = 0;
  std::string text_;
};

// The failure of call with an errno value (the C run-time's errors, on Windows too).
Status PosixError(const std::string& call, int error_number);
#ifdef _WIN32
// The failure of call with a GetLastError() value. Defined in win32/.
Status Win32Error(const std::string& call, unsigned long error_code);
#endif

}  // namespace imgsync::platform

#endif  // IMGSYNC_PLATFORM_STATUS_H_
