#include "platform/status.h"

#include <system_error>

namespace imgsync::platform {

Status PosixError(const std::string& call, int error_number) {
  // The category's message, unlike strerror, is safe to ask for from any thread.
  return Status(call, error_number, std::generic_category().message(error_number));
}

}  // namespace imgsync::platform
