// Placeholder implementations; the text and time area is filled in by its owner.
#include "platform/posix/env_posix.h"

namespace imgsync::platform {

std::string PosixEnv::AnsiToUtf8(const std::string& text) { return text; }
std::string PosixEnv::Utf8ToAnsi(const std::string& text) { return text; }
LocalTime PosixEnv::Now() { return LocalTime{}; }
LocalTime PosixEnv::ToLocalTime(std::time_t) { return LocalTime{}; }

}  // namespace imgsync::platform
