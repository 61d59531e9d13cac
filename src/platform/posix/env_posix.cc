#include "platform/posix/env_posix.h"

#include <atomic>

namespace imgsync::platform {
namespace {
std::atomic<Env*> g_override{nullptr};
}  // namespace

Env* Env::Default() {
  if (Env* e = g_override.load()) return e;
  static PosixEnv* env = new PosixEnv;  // never freed: used until process exit
  return env;
}

void Env::SetDefaultForTesting(Env* env) { g_override.store(env); }

}  // namespace imgsync::platform
