#include "platform/posix/env_posix.h"

#include <malloc.h>

namespace imgsync::platform {

Env* Env::System() {
  static PosixEnv* env = new PosixEnv;  // never freed: used until process exit
  return env;
}

void PosixEnv::PreferMemoryReuse() {
  // Images up to this size come from the heap (not a fresh mapping each), and the heap
  // is trimmed only when this much lies free at its top: one image buffer's pages are
  // then reused row after row.
  constexpr int kLargeBuffer = 64 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBuffer);
}

}  // namespace imgsync::platform
