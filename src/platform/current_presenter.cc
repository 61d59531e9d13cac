/*
 * Holds one process-wide Presenter pointer, null until set, which any thread can read or replace
 * atomically.
 */
#include <atomic>

#include "platform/ui.h"

namespace imgsync::platform {
namespace {
std::atomic<Presenter*> g_presenter{nullptr};
}  // namespace

Presenter* CurrentPresenter() { return g_presenter.load(); }
void SetCurrentPresenter(Presenter* presenter) { g_presenter.store(presenter); }

}  // namespace imgsync::platform
