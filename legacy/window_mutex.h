#pragma once
// The window's one mutex over its run bookkeeping, its settings object and `nick_name_dic`. It knows whether
// the calling thread holds it, so a blocking read into the GUI thread can refuse to start under it: the GUI
// thread may be waiting for this very mutex, and the two would wait on each other for ever.
#include <mutex>

namespace qv::legacy {

class WindowMutex {
public:
    void lock();
    void unlock();
    bool try_lock();
    // Whether the calling thread holds the mutex now.
    static bool held_by_this_thread();

private:
    std::mutex mutex_;
};

}  // namespace qv::legacy
