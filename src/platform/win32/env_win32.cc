#include "platform/win32/env_win32.h"

#include <atomic>

namespace imgsync::platform {
namespace {
std::atomic<Env*> g_override{nullptr};
}  // namespace

Env* Env::Default() {
  if (Env* e = g_override.load()) return e;
  static WinEnv* env = new WinEnv;  // never freed: used until process exit
  return env;
}

void Env::SetDefaultForTesting(Env* env) { g_override.store(env); }

}  // namespace imgsync::platform
