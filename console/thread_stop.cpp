/*
 * Ends a background thread by request only: the caller's own stop first, then Qt's interruption
 * flag, then a bounded wait.
 */
#include "console/thread_stop.h"

#include <QThread>

namespace qv {

bool stop_thread_cooperatively(QThread* thread, const std::function<void()>& ask_to_stop, int wait_ms) {
    if (!thread || !thread->isRunning()) return true;
    if (ask_to_stop) ask_to_stop();
    thread->requestInterruption();
    // False means the time ran out and the thread still runs, so its QThread object must not be
    // destroyed yet.
    return thread->wait(static_cast<unsigned long>(wait_ms));
}

}  // namespace qv
