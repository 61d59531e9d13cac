// Placeholder implementations; the process area is filled in by its owner.
#include "platform/posix/env_posix.h"

namespace imgsync::platform {

void PosixEnv::ShellOpen(const std::string&, const std::string&) {}
bool PosixEnv::CreateProcess(const std::string&, bool) { return false; }
std::vector<std::string> PosixEnv::ProcessList(bool) { return {}; }

}  // namespace imgsync::platform
