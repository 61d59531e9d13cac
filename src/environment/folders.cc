#include "environment/folders.h"

#include "platform/env.h"

namespace imgsync::environment {

void InitializeFolders() {}

bool CanWriteDirectory(const std::string& folder) {
  platform::Env* env = platform::Env::Default();
  std::string created;
  if (!env->CreateTempFile(folder, "DA", &created)) return false;
  return env->RemoveFile(created);
}

}  // namespace imgsync::environment
