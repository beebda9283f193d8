/*
 * Keeps a boolean under a mutex, wakes waiters when it is set, and runs the registered callbacks.
 */
#include "platform/signal_flag.h"

namespace qv {

void SignalFlag::set() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        value_ = true;
        // Copied so callbacks run without the lock held and may use this flag themselves.
        callbacks = callbacks_;
    }
    cv_.notify_all();
    for (auto& cb : callbacks) cb();
}

void SignalFlag::clear() {
    std::lock_guard lock(mutex_);
    value_ = false;
}

bool SignalFlag::is_set() const {
    std::lock_guard lock(mutex_);
    return value_;
}

bool SignalFlag::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return value_; });
}

void SignalFlag::on_set(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    // Registering on an already set flag runs nothing until the next set().
    callbacks_.push_back(std::move(callback));
}

}  // namespace qv
