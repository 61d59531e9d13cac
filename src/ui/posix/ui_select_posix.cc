// Which presenter the program runs with on Linux: Qt when a display may be reachable, else the
// console. Works over SSH and in CI without any option. Qt is loaded here, at run time, and
// only when there is a display to try, so that a console run maps none of its libraries.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/stop_request.h"
#include "ui/qt_module.h"
#include "ui/ui.h"

namespace imgsync::ui {
namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The module's entry point, or null with the reason in *error. Looked for beside the program
// (the build folder) and then where the package puts it, relative to the program's own folder
// so that an unpacked or relocated installation finds its own copy; never through the
// library search path, which could hand over a module from another build.
QtModuleEntry LoadQtModule(std::string* error) {
  platform::Env* env = platform::Env::Default();
  std::string folder = env->ExecutablePath();
  folder.resize(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
  const std::string folders[] = {folder, folder + "/" IMGSYNC_QT_MODULE_INSTALL_DIR};
  for (const std::string& in : folders) {
    const std::string path = in + "/" IMGSYNC_QT_MODULE_NAME;
    if (!env->FileExists(path)) continue;
    // Never closed: the presenter's code and Qt's own exit handlers live in it.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = ::dlerror();
      *error = why != nullptr ? why : path;
      return nullptr;
    }
    if (void* entry = ::dlsym(module, kQtModuleEntryName)) {
      return reinterpret_cast<QtModuleEntry>(entry);
    }
    *error = path + " has no " + kQtModuleEntryName + ": it is from another version";
    return nullptr;
  }
  *error = IMGSYNC_QT_MODULE_NAME " is neither in " + folders[0] + " nor in " + folders[1];
  return nullptr;
}

}  // namespace

bool DisplayMayBeReachable() {
  return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

std::unique_ptr<Presenter> CreatePresenter(int& argc, char** argv) {
  if (!DisplayMayBeReachable()) return CreateConsolePresenter();
  std::string error;
  const QtModuleEntry create = LoadQtModule(&error);
  if (create == nullptr) {
    // The window is missing, not the work: the run goes on where its texts can be read.
    std::fprintf(stderr, "imgsync: no progress window (%s); console mode\n", error.c_str());
    std::fflush(stderr);
    return CreateConsolePresenter();
  }
  static char fallback_name[] = "imgsync";
  std::unique_ptr<Presenter> presenter(
      create(argc > 0 ? argv[0] : fallback_name, platform::RequestStop));
  return presenter ? std::move(presenter) : CreateConsolePresenter();
}

}  // namespace imgsync::ui
