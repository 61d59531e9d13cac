#include "platform/stop_request.h"

#include <atomic>

namespace imgsync::platform {
namespace {

// Lock-free, so the signal and console handlers may set it.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

bool StopRequested() { return g_stop_requested.load(std::memory_order_relaxed); }
void RequestStop() { g_stop_requested.store(true, std::memory_order_relaxed); }
void ClearStopRequest() { g_stop_requested.store(false, std::memory_order_relaxed); }

}  // namespace imgsync::platform
