/*
 * Default() returns the test override while one is stored, otherwise System(); storing nullptr
 * restores the system implementation.
 */
#include "platform/env.h"

#include <atomic>

namespace imgsync::platform {
namespace {
std::atomic<Env*> g_override{nullptr};
}  // namespace

Env* Env::Default() {
  if (Env* e = g_override.load()) return e;
  return System();
}

void Env::SetDefaultForTesting(Env* env) { g_override.store(env); }

}  // namespace imgsync::platform
