#pragma once
// A set/clear flag that threads can wait on with a time-out: the local form of the console's stop and
// pause signals inside a worker (the control channel's reader mirrors the console's requests into it).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace qv {

class SignalFlag {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits until the flag is set or the time runs out; true when it is set.
    bool wait_for(std::chrono::milliseconds timeout) const;
    // Called (on the setting thread) every time set() is called, e.g. to cancel a DevTools call in flight.
    void on_set(std::function<void()> callback);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool value_ = false;
    std::vector<std::function<void()>> callbacks_;
};

}  // namespace qv
