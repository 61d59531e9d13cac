// Whether the Qt presenter can run: a display that answers, or the offscreen platform asked
// for. The console is the caller's (ui/posix), so that a console run needs no Qt at all.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QtGlobal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ui/qt/qt_presenter.h"
#include "ui/qt_module.h"

namespace imgsync::ui {
namespace {

bool IsSet(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr && *value != '\0';
}

// Qt wants a private runtime folder and complains on stderr without one (a bare su or
// cron session). The folder it would pick itself, created with the mode it insists on.
void EnsureRuntimeDir() {
  if (IsSet("XDG_RUNTIME_DIR")) return;
  const std::string dir = "/tmp/runtime-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return;
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

// Drops the platform plugins' complaints while the display is tried: a display that cannot be
// reached is an expected case here (the console takes over), not something to report twice
// on stderr. Other messages go to the handler that was installed before.
QtMessageHandler g_previous_handler = nullptr;

void QuietPlatformProbe(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (context.category != nullptr && std::strncmp(context.category, "qt.qpa.", 7) == 0) return;
  if (g_previous_handler != nullptr) {
    g_previous_handler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
  }
}

}  // namespace

std::unique_ptr<QtPresenter> CreateQtPresenterIfDisplay(char* argv0, void (*request_stop)()) {
  if (!DisplayMayBeReachable()) return nullptr;
  EnsureRuntimeDir();
  const char* asked = ::getenv("QT_QPA_PLATFORM");
  // Only a platform list that starts with offscreen asks for it; "xcb;offscreen" means
  // "a display, else nothing", the same as our own default.
  const bool asked_offscreen = asked != nullptr && std::strncmp(asked, "offscreen", 9) == 0;
  if (asked == nullptr || *asked == '\0') ::setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
  g_previous_handler = qInstallMessageHandler(QuietPlatformProbe);
  auto presenter = QtPresenter::CreateWithApplication(argv0, request_stop);
  qInstallMessageHandler(g_previous_handler);
  if (QGuiApplication::platformName() == "offscreen" && !asked_offscreen) return nullptr;
  return presenter;
}

}  // namespace imgsync::ui
