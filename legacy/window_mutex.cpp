/*
 * Pairs every successful lock with a per-thread count, which needs no guard since no other thread
 * touches it.
 */
#include "legacy/window_mutex.h"

namespace qv::legacy {

namespace {
// One count per thread, shared by all WindowMutex objects.
thread_local int t_held = 0;
}

void WindowMutex::lock() {
    mutex_.lock();
    ++t_held;
}

void WindowMutex::unlock() {
    --t_held;
    mutex_.unlock();
}

bool WindowMutex::try_lock() {
    if (!mutex_.try_lock()) return false;
    ++t_held;
    return true;
}

bool WindowMutex::held_by_this_thread() { return t_held > 0; }

}  // namespace qv::legacy
