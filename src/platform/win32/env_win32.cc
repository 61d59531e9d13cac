#include "platform/win32/env_win32.h"

namespace imgsync::platform {

Env* Env::System() {
  static WinEnv* env = new WinEnv;  // never freed: used until process exit
  return env;
}

}  // namespace imgsync::platform
