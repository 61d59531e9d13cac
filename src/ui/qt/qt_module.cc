// The entry point of libimgsync_ui_qt.so, the only symbol it exports (ui/qt_module.h).
#include "ui/qt_module.h"

#include <type_traits>

#include "ui/qt/qt_presenter.h"

extern "C" __attribute__((visibility("default"))) imgsync::ui::Presenter*
imgsync_create_qt_presenter_v1(char* argv0, void (*request_stop)()) {
  // The program calls through QtModuleEntry: a change on one side must not build alone.
  static_assert(
      std::is_same_v<decltype(&imgsync_create_qt_presenter_v1), imgsync::ui::QtModuleEntry>);
  return imgsync::ui::CreateQtPresenterIfDisplay(argv0, request_stop).release();
}
