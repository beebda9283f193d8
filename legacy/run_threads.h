#pragma once
// The plain threads the legacy window starts for its runs, set-ups and downloads. They belong to the window:
// none is detached, and all are joined before the window goes away. An error escaping a thread's work is
// written to standard error and ends only that thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::legacy {

class RunThreads {
public:
    RunThreads() = default;
    ~RunThreads();
    RunThreads(const RunThreads&) = delete;
    RunThreads& operator=(const RunThreads&) = delete;

    // Starts `work` on a new thread and returns at once; threads that have ended are joined on the way.
    void start(const std::string& name, std::function<void()> work);
    // Threads still running.
    int running() const;
    // Waits for every thread, calling `pump` meanwhile (the GUI thread passes its event processing, so that a
    // run thread's blocking read into it is still served while it waits).
    void join_all(const std::function<void()>& pump);

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_finished_locked();

    mutable std::mutex mutex_;
    std::vector<Entry> threads_;
};

}  // namespace qv::legacy
