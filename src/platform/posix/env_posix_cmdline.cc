// Placeholder until the shell lands.
#include "platform/posix/env_posix.h"

namespace imgsync::platform {
std::string PosixEnv::RawCommandLine() { return std::string(); }
}  // namespace imgsync::platform
