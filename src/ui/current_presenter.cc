/*
 * Holds one process-wide presenter pointer, set and read atomically; null until it is set.
 */
#include <atomic>

#include "ui/ui.h"

namespace imgsync::ui {
namespace {
std::atomic<Presenter*> g_presenter{nullptr};
}  // namespace

Presenter* CurrentPresenter() { return g_presenter.load(); }
void SetCurrentPresenter(Presenter* presenter) { g_presenter.store(presenter); }

}  // namespace imgsync::ui
