#pragma once
// How the close ends a background thread: ask it to stop, wait a bounded time, and never terminate it (a thread
// killed mid-call can leave a lock held or a file half written). A thread still running afterwards is reported,
// so the process can end once the publishing jobs are closed.
#include <functional>

class QThread;

namespace qv {

inline constexpr int THREAD_STOP_WAIT_MS = 5000;

// Returns true when the thread is absent, not running, or ended within the wait. `ask_to_stop` (for instance a
// scan's own stop) runs before the interruption request.
bool stop_thread_cooperatively(QThread* thread, const std::function<void()>& ask_to_stop = {},
                               int wait_ms = THREAD_STOP_WAIT_MS);

}  // namespace qv
